import { render } from "preact";
import "./styles.css";
import { ZavazorApp } from "./ZavazorApp";

const root = document.getElementById("root");
if (root !== null) {
  render(<ZavazorApp />, root);
  // The first render is done: the splash has served its purpose.
  document.getElementById("boot-splash")?.remove();
}
