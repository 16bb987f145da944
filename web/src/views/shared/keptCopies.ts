import { useEffect, useRef } from "react";
import type { Backend } from "../../api/backend";
import type { ProjectSummary, Snapshot } from "../../api/types";
import type { InvokeOptions } from "../../bridge";
import { useAppState } from "../../state/AppStateProvider";
import { useCarryNotice } from "./CarriedNotice";

// Words that could not be stored where they were typed, made a speech document of their own.
export interface KeptCopy {
  // The title of the project they were typed in, and the copy's.
  from: string;
  title: string;
  locale: string;
  text: string;
}

// The new document and its text in one request, so a page that goes meanwhile loses neither.
export function createCopy(backend: Backend, copy: KeptCopy, options?: InvokeOptions): Promise<ProjectSummary> {
  const { title, locale, text } = copy;
  return backend.invoke<ProjectSummary>(
    "create_project",
    { request: { projectType: "tts_document", title, locale, text } },
    options,
  );
}

// Copies made as the page went, for the tab's next page: it says where the words went, and
// makes a copy whose request did not arrive (a text larger than a request kept alive takes).
const storageKey = "quorlen.keptCopies";

function isKeptCopy(value: unknown): value is KeptCopy {
  if (typeof value !== "object" || value === null) return false;
  const copy = value as Record<string, unknown>;
  return ["from", "title", "locale", "text"].every((key) => typeof copy[key] === "string");
}

function readKept(): KeptCopy[] {
  try {
    const held: unknown = JSON.parse(window.sessionStorage.getItem(storageKey) ?? "[]");
    return Array.isArray(held) ? held.filter(isKeptCopy) : [];
  } catch {
    return [];
  }
}

// Kept for the tab's next page; without storage the request alone carries the words.
export function keepForNextPage(copy: KeptCopy) {
  try {
    window.sessionStorage.setItem(storageKey, JSON.stringify([...readKept(), copy]));
  } catch {
    // Storage full or refused.
  }
}

// The copies the page before this one made as it went, taken once.
export function takeKeptCopies(): KeptCopy[] {
  const kept = readKept();
  try {
    window.sessionStorage.removeItem(storageKey);
  } catch {
    // Nothing to take.
  }
  return kept;
}

// Once the projects are read, says in the view shown where the words of the page before went:
// to the copy listed under its title, or, when the store has none, to a copy made now.
export function useKeptCopiesSaid() {
  const { backend, loading, error, snapshot, refreshProjects } = useAppState();
  const carry = useCarryNotice();
  const done = useRef(false);
  const projects = useRef(snapshot.projects);
  projects.current = snapshot.projects;
  useEffect(() => {
    // A page brought back from the browser's cache said them itself.
    const shown = (event: PageTransitionEvent) => {
      if (event.persisted) takeKeptCopies();
    };
    window.addEventListener("pageshow", shown);
    return () => window.removeEventListener("pageshow", shown);
  }, []);
  useEffect(() => {
    if (done.current || loading || error !== null) return;
    done.current = true;
    const kept = takeKeptCopies();
    if (kept.length === 0) return;
    void (async () => {
      // The request made as the page went may come after this page's first read.
      let titles = new Set(projects.current.map((p) => p.title));
      if (kept.some((copy) => !titles.has(copy.title))) {
        const again = await backend.invoke<Snapshot | null>("bootstrap_app").catch(() => null);
        if (Array.isArray(again?.projects)) titles = new Set(again.projects.map((p) => p.title));
      }
      for (const copy of kept) {
        if (!titles.has(copy.title)) {
          try {
            await createCopy(backend, copy);
          } catch {
            // Not stored: kept for the next page, not said as kept.
            keepForNextPage(copy);
            continue;
          }
        }
        carry("changed.keptAsCopy", { from: copy.from, title: copy.title });
      }
      refreshProjects().catch(() => {});
    })();
  }, [backend, loading, error, carry, refreshProjects]);
}

// Said from inside the notices the views show.
export function KeptCopiesSaid() {
  useKeptCopiesSaid();
  return null;
}
