/** Stands for a page that is not built yet: an empty page of the given name. */
export function PagePlaceholder(props: { name: string }) {
  return <div class="page page-placeholder" data-page={props.name} />;
}
