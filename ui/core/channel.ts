/** Opens the event channel. (Filled in with the event channel.) */
export function connectEventChannel(_retry = false): void {}
