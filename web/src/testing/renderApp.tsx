import { expect } from "vitest";
import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { App } from "../app/App";
import type { FakeBackend } from "./fakeBackend";

// Renders the whole application on a fake backend and waits for the bootstrap.
export async function renderApp(backend: FakeBackend) {
  const user = userEvent.setup();
  const result = render(<App backend={backend} />);
  await waitFor(() => expect(backend.callsOf("bootstrap_app").length).toBe(1));
  await waitFor(() => expect(screen.getByRole("main")).toBeTruthy());
  const open = async (label: string) => {
    const nav = screen.getByRole("navigation");
    const button = Array.from(nav.querySelectorAll("button")).find((b) => b.textContent === label);
    if (!button) throw new Error(`no navigation entry ${label}`);
    await user.click(button);
  };
  return { ...result, user, open };
}
