/**
 * The UI's one busy indicator: a ring with a 5 px stroke, drawn at half the
 * given size, turning once per second; within each 2 s cycle its visible
 * part grows clockwise from nothing to the full ring in four quarter steps
 * (nothing, 1/4, 1/2, 3/4, full: 0.4 s each), then starts again from nothing.
 * The animation is in the style sheet (.loading-mark-ring).
 */
export function LoadingMark(props: { size?: number; color?: string }) {
  const size = () => props.size ?? 23;
  const color = () => props.color ?? "#eee";
  return (
    <span
      class="loading-mark"
      data-testid="loading-mark"
      style={{ width: `${size()}px`, height: `${size()}px` }}
      role="progressbar"
    >
      <svg width={size()} height={size()} viewBox={`0 0 ${size()} ${size()}`}>
        <circle
          class="loading-mark-ring"
          cx={size() / 2}
          cy={size() / 2}
          r={size() / 4}
          fill="none"
          stroke={color()}
          stroke-width="5"
          pathLength="100"
        />
      </svg>
    </span>
  );
}
