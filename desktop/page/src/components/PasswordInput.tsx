import { EyeIcon, EyeOffIcon } from "./icons";

export interface PasswordInputProps {
  id: string;
  value: string;
  placeholder: string;
  autocomplete?: string;
  disabled: boolean;
  toggleDisabled: boolean;
  shown: boolean;
  // True when the web view draws its own reveal control in password fields.
  nativeReveal: boolean;
  onInput: (value: string) => void;
  onToggle: () => void;
}

// A password input with our own show/hide toggle, unless the web view brings one.
export function PasswordInput(props: PasswordInputProps) {
  const type = props.nativeReveal ? "password" : props.shown ? "text" : "password";
  const toggleLabel = props.shown ? "Hide password" : "Show password";
  return (
    <div class={props.nativeReveal ? "password-field" : "password-field has-custom-toggle"}>
      <input
        id={props.id}
        type={type}
        value={props.value}
        placeholder={props.placeholder}
        autocomplete={props.autocomplete}
        disabled={props.disabled}
        onInput={(event) => props.onInput(event.currentTarget.value)}
      />
      {!props.nativeReveal && (
        <button
          type="button"
          class="password-toggle"
          aria-label={toggleLabel}
          title={toggleLabel}
          disabled={props.toggleDisabled}
          onClick={props.onToggle}
        >
          {props.shown ? <EyeOffIcon /> : <EyeIcon />}
        </button>
      )}
    </div>
  );
}
