import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import { I18nProvider } from "../i18n/I18nProvider";
import { Dialog } from "./Dialog";

function Harness({ dismissible = true }: { dismissible?: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <I18nProvider locale="en">
      <button type="button" onClick={() => setOpen(true)}>
        Open
      </button>
      {open && (
        <Dialog title="Question" dismissible={dismissible} onClose={() => setOpen(false)}>
          <button type="button">First</button>
          <button type="button" disabled>
            Off
          </button>
          <button type="button">Second</button>
        </Dialog>
      )}
    </I18nProvider>
  );
}

// An opener disabled while its command runs, which the browser takes the focus from; the
// command ends when the test says.
let finishCommand: () => void = () => {};
function BusyOpener() {
  const [busy, setBusy] = useState(false);
  const [open, setOpen] = useState(false);
  finishCommand = () => setBusy(false);
  return (
    <I18nProvider locale="en">
      <button
        type="button"
        disabled={busy}
        onClick={(event) => {
          setBusy(true);
          event.currentTarget.blur();
          setOpen(true);
        }}
      >
        Run
      </button>
      <button type="button">Elsewhere</button>
      {open && (
        <Dialog title="Running" onClose={() => setOpen(false)}>
          <button type="button">Inside</button>
        </Dialog>
      )}
    </I18nProvider>
  );
}

describe("dialog", () => {
  it("keeps Tab and Shift+Tab inside and closes on the backdrop", async () => {
    const user = userEvent.setup();
    render(<Harness />);
    await user.click(screen.getByRole("button", { name: "Open" }));
    expect(screen.getByRole("dialog", { name: "Question" })).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "First" }));
    await user.tab({ shift: true });
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Close" }));
    await user.tab();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "First" }));
    await user.tab();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Second" }));
    await user.click(screen.getByTestId("dialog-backdrop"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Open" }));
  });

  it("gives the focus back to an opener that lost it, once the opener is enabled again", async () => {
    const user = userEvent.setup();
    render(<BusyOpener />);
    const opener = screen.getByRole("button", { name: "Run" });
    await user.click(opener);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Inside" }));
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    // Still disabled: nothing takes the focus yet.
    expect(document.activeElement).toBe(document.body);
    act(() => finishCommand());
    await waitFor(() => expect(document.activeElement).toBe(opener));
  });

  it("leaves the focus where the user put it when the opener is enabled later", async () => {
    const user = userEvent.setup();
    render(<BusyOpener />);
    await user.click(screen.getByRole("button", { name: "Run" }));
    await user.keyboard("{Escape}");
    const elsewhere = screen.getByRole("button", { name: "Elsewhere" });
    elsewhere.focus();
    act(() => finishCommand());
    await waitFor(() => expect(screen.getByRole("button", { name: "Run" }).hasAttribute("disabled")).toBe(false));
    expect(document.activeElement).toBe(elsewhere);
  });

  it("stays open while it may not be dismissed", async () => {
    const user = userEvent.setup();
    render(<Harness dismissible={false} />);
    await user.click(screen.getByRole("button", { name: "Open" }));
    await user.keyboard("{Escape}");
    await user.click(screen.getByTestId("dialog-backdrop"));
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Close" }).hasAttribute("disabled")).toBe(true);
  });
});
