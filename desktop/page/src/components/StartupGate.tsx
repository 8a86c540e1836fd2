import { DISPLAY_NAME } from "../state";
import { BrandIcon } from "./icons";

// Shown in place of the form while the start-up administrator check runs (Windows only).
export function StartupGate({ statusText }: { statusText: string }) {
  return (
    <main class="app-shell app-shell-gate">
      <div class="startup-gate">
        <BrandIcon />
        <h1>{DISPLAY_NAME}</h1>
        <p>{statusText !== "" ? statusText : "Checking administrator permissions..."}</p>
      </div>
    </main>
  );
}
