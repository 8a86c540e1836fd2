// The one store that every group of actions reads and changes, and the small helpers they share.
import type { PageState } from "../state";

export type StatePatch = Partial<PageState> | ((state: PageState) => Partial<PageState>);

// `get` answers the state as it stands now; a function given to `set` is applied to that state,
// so an answer that arrives late is applied to the page as it is when it arrives.
export interface PageStore {
  get(): PageState;
  set(patch: StatePatch): void;
}

export function errorText(error: unknown, fallback: string): string {
  return typeof error === "string" ? error : fallback;
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}
