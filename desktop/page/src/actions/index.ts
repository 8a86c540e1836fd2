// What the page does, in four groups that share the one store: the listings and choices of panels
// 01 to 03, the start sequence with its download, dialogs, Cancel and progress events, the
// credentials question, and the start-up questions. Every answer is applied to the state as it
// stands when the answer arrives.
import { createCredentialsActions } from "./credentials";
import type { CredentialsActions } from "./credentials";
import { createListingActions } from "./listings";
import type { ListingActions } from "./listings";
import { createStartSequence } from "./startSequence";
import type { StartSequenceActions } from "./startSequence";
import { createStartupActions } from "./startup";
import type { StartupActions } from "./startup";
import type { PageStore } from "./store";

export type { PageStore, StatePatch } from "./store";

export type PageActions = ListingActions &
  StartSequenceActions &
  StartupActions &
  Pick<CredentialsActions, "closeCredentialsDialog">;

export function createPageActions(store: PageStore, now: () => number = Date.now): PageActions {
  const credentials = createCredentialsActions(store);
  return {
    ...createStartupActions(store),
    ...createListingActions(store),
    ...createStartSequence(store, credentials, now),
    closeCredentialsDialog: credentials.closeCredentialsDialog,
  };
}
