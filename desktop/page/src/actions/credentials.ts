// The credentials dialog as a question: `askCredentials` opens it and answers once it is closed.
import type { BasicAuthConfig } from "../types";
import type { PageStore } from "./store";

export interface CredentialsActions {
  // Answers the user name and password as typed, or null when the user cancels.
  askCredentials(versionName: string): Promise<BasicAuthConfig | null>;
  closeCredentialsDialog(answer: BasicAuthConfig | null): void;
}

export function createCredentialsActions(store: PageStore): CredentialsActions {
  let pendingAnswer: ((answer: BasicAuthConfig | null) => void) | null = null;

  function askCredentials(versionName: string): Promise<BasicAuthConfig | null> {
    return new Promise((resolve) => {
      pendingAnswer = resolve;
      store.set({
        credentialsVersion: versionName,
        credentialsUser: "",
        credentialsPassword: "",
        showCredentialsPassword: false,
        credentialsOpen: true,
      });
    });
  }

  function closeCredentialsDialog(answer: BasicAuthConfig | null): void {
    store.set({ credentialsOpen: false, credentialsVersion: "" });
    const resolve = pendingAnswer;
    pendingAnswer = null;
    resolve?.(answer);
  }

  return { askCredentials, closeCredentialsDialog };
}
