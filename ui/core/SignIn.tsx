/** The sign-in screen. (Placeholder: the forms come with the sign-in work.) */
export function SignIn(_props: { onSignedIn: () => void }) {
  return (
    <div class="signin" data-testid="signin">
      <img class="signin-logo" src="/icon.svg" alt="" draggable={false} />
      <h1 class="signin-heading">Смотри 100+ аниме в 4К качестве вместе с друзьями</h1>
    </div>
  );
}
