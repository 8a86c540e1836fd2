import type { ComponentChildren } from "preact";

export interface PanelHeadingProps {
  // The heading's id, by which the panel and its controls are labelled.
  id: string;
  step: "01" | "02" | "03" | "04";
  title: string;
  // Drawn after the title, at the heading's end (the percent of panel 04).
  children?: ComponentChildren;
}

// The heading that each of the four panels begins with: its step number, then its title.
export function PanelHeading({ id, step, title, children }: PanelHeadingProps) {
  return (
    <h2 id={id}>
      <span class="step-number" aria-hidden="true">
        {step}
      </span>
      {children === undefined ? ` ${title}` : ` ${title} `}
      {children}
    </h2>
  );
}
