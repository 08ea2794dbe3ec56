// Social: the friends page and profiles, with the user cache, the presence
// line and the friend status button they share.
import "./social.css";

export { FriendsPage } from "./FriendsPage";
export { ProfilePage } from "./ProfilePage";
export { FriendStatusButton } from "./FriendStatusButton";
export { findCachedUser, storeCachedUser, mergeCachedUsers } from "./userCache";
export { presenceText } from "./presence";
export { uploadProfileImage } from "./profileImage";
