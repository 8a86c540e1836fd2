import { useRef } from "preact/hooks";
import { ModalSymbol } from "./icons";
import { PasswordInput } from "./PasswordInput";
import { useModalFocus } from "./useModalFocus";

export interface CredentialsDialogProps {
  versionName: string;
  username: string;
  password: string;
  showPassword: boolean;
  nativeReveal: boolean;
  onUsername: (value: string) => void;
  onPassword: (value: string) => void;
  onTogglePassword: () => void;
  onCancel: () => void;
  onConfirm: () => void;
}

// Asks for the user name and password of a catalogue version that requires them. Only its two
// buttons close it. It holds the focus while it is open, starting on the user name, and Enter in
// either field answers OK when OK is enabled, as in a form.
export function CredentialsDialog(props: CredentialsDialogProps) {
  const canConfirm = props.username.trim() !== "" && props.password !== "";
  const backdrop = useRef<HTMLDivElement>(null);
  const username = useRef<HTMLInputElement>(null);
  useModalFocus(backdrop, () => username.current);
  const onFieldKey = (event: KeyboardEvent) => {
    if (event.key !== "Enter" || event.isComposing || !(event.target instanceof HTMLInputElement)) return;
    event.preventDefault();
    if (canConfirm) props.onConfirm();
  };
  return (
    <div ref={backdrop} class="modal-backdrop" role="dialog" aria-modal="true" aria-label="Credentials required">
      <div class="modal-card">
        <div class="modal-symbol">
          <ModalSymbol kind="lock" />
        </div>
        <h2>Credentials required</h2>
        <p class="modal-message">
          {"Enter credentials for "}
          {props.versionName}
          {"."}
        </p>
        <div class="modal-fields" onKeyDown={onFieldKey}>
          <label for="auth-username">Username</label>
          <input
            ref={username}
            id="auth-username"
            type="text"
            autocomplete="username"
            placeholder="Username"
            value={props.username}
            onInput={(event) => props.onUsername(event.currentTarget.value)}
          />
          <label for="auth-password">Password</label>
          <PasswordInput
            id="auth-password"
            value={props.password}
            placeholder="Password"
            autocomplete="current-password"
            disabled={false}
            toggleDisabled={false}
            shown={props.showPassword}
            nativeReveal={props.nativeReveal}
            onInput={props.onPassword}
            onToggle={props.onTogglePassword}
          />
        </div>
        <div class="row dialog-actions">
          <button type="button" onClick={props.onCancel}>
            Cancel
          </button>
          <button type="button" class="primary-action" disabled={!canConfirm} onClick={props.onConfirm}>
            OK
          </button>
        </div>
      </div>
    </div>
  );
}
