import { ModalSymbol } from "./icons";
import { PasswordInput } from "./PasswordInput";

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
// buttons close it.
export function CredentialsDialog(props: CredentialsDialogProps) {
  const canConfirm = props.username.trim() !== "" && props.password !== "";
  return (
    <div class="modal-backdrop" role="dialog" aria-modal="true" aria-label="Credentials required">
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
        <div class="modal-fields">
          <label for="auth-username">Username</label>
          <input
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
