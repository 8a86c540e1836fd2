// Small pictures of the page: the brand, the eye toggles, the lightning of the Start button and the
// dialog symbols. All outline drawings on a 24-unit grid.

export function BrandIcon() {
  return (
    <span class="brand-icon" aria-hidden="true">
      <img src="/zavazor.svg" width={28} height={28} alt="" />
    </span>
  );
}

const outline = {
  viewBox: "0 0 24 24",
  fill: "none",
  stroke: "currentColor",
  "stroke-width": 1.5,
  "stroke-linecap": "round",
  "stroke-linejoin": "round",
  "aria-hidden": "true",
} as const;

export function EyeIcon() {
  return (
    <svg {...outline} width={18} height={18}>
      <path d="M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12Z" />
      <circle cx="12" cy="12" r="3" />
    </svg>
  );
}

export function EyeOffIcon() {
  return (
    <svg {...outline} width={18} height={18}>
      <path d="M9.9 5.8A9.7 9.7 0 0 1 12 5.5c6 0 9.5 6.5 9.5 6.5a17 17 0 0 1-2.6 3.4" />
      <path d="M6.4 7.4A16.6 16.6 0 0 0 2.5 12s3.5 6.5 9.5 6.5a9.3 9.3 0 0 0 4.9-1.4" />
      <path d="M9.9 9.9a3 3 0 0 0 4.2 4.2" />
      <path d="m3 3 18 18" />
    </svg>
  );
}

export function BoltIcon() {
  return (
    <svg {...outline} width={18} height={18}>
      <path d="m13 2-9 12h7l-1 8 10-12h-7l1-8Z" />
    </svg>
  );
}

export type ModalSymbolKind = "success" | "warning" | "lock";

export function ModalSymbol({ kind }: { kind: ModalSymbolKind }) {
  return (
    <svg {...outline} width={40} height={40}>
      {kind === "success" && (
        <>
          <circle cx="12" cy="12" r="9" />
          <path d="m8 12.5 2.7 2.7L16 9.5" />
        </>
      )}
      {kind === "warning" && (
        <>
          <path d="M10.3 3.9 2.4 17.6A2 2 0 0 0 4.1 20.6h15.8a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0Z" />
          <path d="M12 9v4.5" />
          <path d="M12 17h.01" />
        </>
      )}
      {kind === "lock" && (
        <>
          <rect x="5" y="10.5" width="14" height="10" rx="2" />
          <path d="M8 10.5V7.5a4 4 0 0 1 8 0v3" />
          <path d="M12 14.5v2" />
        </>
      )}
    </svg>
  );
}
