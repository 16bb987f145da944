import { useEffect, useId, useMemo, useRef, useState } from "react";
import { ArrowRight, Pencil, Trash2 } from "lucide-react";
import type { PronunciationEntry } from "../../api/types";
import type { MessageKey } from "../../i18n/catalogue";
import { useI18n } from "../../i18n/I18nProvider";
import { useAppState } from "../../state/AppStateProvider";
import { Notice, failed, type NoticeValue } from "../shared/Notice";
import "../shared/forms.css";
import {
  canonicalLocale,
  emptyForm,
  entryFromForm,
  localeChoices,
  localeLabel,
  missingFields,
  type PronunciationForm,
  type RequiredField,
} from "./pronunciationRules";
import "./pronunciation.css";

// What each required field says while it is empty, in words of its own.
const requiredKeys: Record<RequiredField, MessageKey> = {
  source: "pronunciation.sourceRequired",
  replacement: "pronunciation.replacementRequired",
  projectId: "pronunciation.projectRequired",
};

interface EngineItem {
  id: string;
  connected: boolean;
}

interface VoiceItem {
  language: string;
  languages: string[];
}

const engineOptions: ReadonlyArray<[string, MessageKey]> = [
  ["", "pronunciation.allEngines"],
  ["windows-native-tts", "pronunciation.windowsEngine"],
  ["macos-native-tts", "pronunciation.macosEngine"],
];
// No engine of this system speaks for "windows-native-tts": it is offered only to keep an
// entry that already names it.
const absentEngine = "windows-native-tts";

// The languages of the voices of every connected engine; an engine whose voices cannot be
// listed adds none.
async function voiceLanguages(invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>) {
  const engines = await invoke<EngineItem[]>("list_tts_engines");
  const lists = await Promise.all(
    engines
      .filter((engine) => engine.connected)
      .map((engine) =>
        invoke<VoiceItem[]>("list_voices", { request: { engineId: engine.id } }).catch(() => [] as VoiceItem[]),
      ),
  );
  return lists.flat().flatMap((voice) => [...(voice.languages ?? []), voice.language]);
}

export function PronunciationView() {
  const { t, locale: interfaceLocale } = useI18n();
  const { snapshot, backend, addPronunciation, updatePronunciation, deletePronunciation } = useAppState();
  const [form, setForm] = useState<PronunciationForm>(emptyForm);
  const [editing, setEditing] = useState<string | null>(null);
  const [voiceTags, setVoiceTags] = useState<string[]>([]);
  const [notice, setNotice] = useState<NoticeValue>(null);
  // The required fields found empty at the last save, each said under its field until changed.
  const [missing, setMissing] = useState<RequiredField[]>([]);
  const errorId = useId();
  const fieldRefs = {
    source: useRef<HTMLInputElement>(null),
    replacement: useRef<HTMLInputElement>(null),
    projectId: useRef<HTMLSelectElement>(null),
  };

  useEffect(() => {
    let live = true;
    voiceLanguages((command, args) => backend.invoke(command, args)).then(
      (tags) => live && setVoiceTags(tags),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [backend]);

  const activeProjects = snapshot.projects.filter((p) => p.status === "active");
  const entries = snapshot.pronunciations;
  const projectId = activeProjects.some((p) => p.id === form.projectId)
    ? form.projectId
    : (activeProjects[0]?.id ?? "");

  const choices = useMemo(
    () => localeChoices([...voiceTags, ...entries.map((e) => e.locale), ...activeProjects.map((p) => p.locale)]),
    // The project and entry lists change identity with the snapshot only.
    [voiceTags, entries, snapshot.projects],
  );

  const set = <K extends keyof PronunciationForm>(field: K, value: PronunciationForm[K]) => {
    setForm((f) => ({ ...f, [field]: value }));
    setMissing((shown) => shown.filter((name) => name !== field && (field !== "scope" || name !== "projectId")));
  };

  const reset = () => {
    setForm(emptyForm);
    setEditing(null);
    setMissing([]);
  };

  // What an empty required field says, and the attributes that tie it to its field.
  const requiredError = (field: RequiredField) =>
    missing.includes(field) ? (
      <span id={`${errorId}-${field}`} className="field-error">
        {t(requiredKeys[field])}
      </span>
    ) : null;
  const invalid = (field: RequiredField) =>
    missing.includes(field) ? { "aria-invalid": true, "aria-describedby": `${errorId}-${field}` } : {};

  // A failed save keeps the form as it was and says why.
  // A required text field of the form, with what is missing said under it.
  const textField = (field: "source" | "replacement", label: MessageKey) => (
    <div className="field-with-error">
      <label className="field">
        <span>{t(label)}</span>
        <input
          ref={fieldRefs[field]}
          className="text-input"
          type="text"
          dir="auto"
          value={form[field]}
          onChange={(event) => set(field, event.target.value)}
          {...invalid(field)}
        />
      </label>
      {requiredError(field)}
    </div>
  );

  const save = async (event: React.FormEvent) => {
    event.preventDefault();
    const checked = { ...form, projectId };
    const empty = missingFields(checked);
    setMissing(empty);
    const entry = entryFromForm(checked);
    if (empty.length > 0 || !entry) {
      fieldRefs[empty[0] ?? "source"].current?.focus();
      return;
    }
    setNotice(null);
    try {
      if (editing !== null) await updatePronunciation({ ...entry, id: editing });
      else await addPronunciation(entry);
      reset();
    } catch (reason) {
      setNotice(failed(reason));
    }
  };

  const edit = (entry: PronunciationEntry) => {
    setNotice(null);
    setEditing(entry.id);
    setForm({
      source: entry.source,
      replacement: entry.replacement,
      scope: entry.scope === "project" ? "project" : "global",
      projectId: entry.projectId ?? "",
      locale: entry.locale ? (canonicalLocale(entry.locale) ?? entry.locale) : "",
      engineId: entry.engineId ?? "",
      caseSensitive: entry.caseSensitive,
    });
  };

  const remove = async (entry: PronunciationEntry) => {
    setNotice(null);
    try {
      await deletePronunciation(entry.id);
      if (editing === entry.id) reset();
    } catch (reason) {
      setNotice(failed(reason));
    }
  };

  const engineLabel = (id: string | null) => {
    const known = engineOptions.find(([value]) => value === (id ?? ""));
    return known ? t(known[1]) : (id ?? "");
  };

  return (
    <section className="view pronunciation">
      <header className="view-header">
        <h1>{t("pronunciation.title")}</h1>
      </header>
      <form className="panel pronunciation-form" noValidate onSubmit={(event) => void save(event)}>
        <div className="pronunciation-fields">
          {textField("source", "pronunciation.source")}
          {textField("replacement", "pronunciation.replacement")}
          <label className="field">
            <span>{t("pronunciation.scope")}</span>
            <select
              className="text-input"
              value={form.scope}
              onChange={(event) => set("scope", event.target.value === "project" ? "project" : "global")}
            >
              <option value="global">{t("common.global")}</option>
              <option value="project">{t("common.project")}</option>
            </select>
          </label>
          {form.scope === "project" && (
            <div className="field-with-error">
              <label className="field">
                <span>{t("common.project")}</span>
                <select
                  ref={fieldRefs.projectId}
                  className="text-input"
                  value={projectId}
                  onChange={(event) => set("projectId", event.target.value)}
                  {...invalid("projectId")}
                >
                  {activeProjects.map((p) => (
                    <option key={p.id} value={p.id} dir="auto">
                      {p.title}
                    </option>
                  ))}
                </select>
              </label>
              {requiredError("projectId")}
            </div>
          )}
          <label className="field">
            <span>{t("pronunciation.locale")}</span>
            <select className="text-input" value={form.locale} onChange={(event) => set("locale", event.target.value)}>
              <option value="">{t("pronunciation.allLanguages")}</option>
              {choices.map((tag) => (
                <option key={tag} value={tag}>
                  {localeLabel(tag, interfaceLocale)}
                </option>
              ))}
            </select>
          </label>
          <label className="field">
            <span>{t("pronunciation.engine")}</span>
            <select
              className="text-input"
              value={form.engineId}
              onChange={(event) => set("engineId", event.target.value)}
            >
              {engineOptions
                .filter(([value]) => value !== absentEngine || form.engineId === absentEngine)
                .map(([value, label]) => (
                <option key={value} value={value}>
                  {t(label)}
                </option>
              ))}
            </select>
          </label>
        </div>
        <label className="check-field">
          <input
            type="checkbox"
            checked={form.caseSensitive}
            onChange={(event) => set("caseSensitive", event.target.checked)}
          />
          <span>{t("pronunciation.caseSensitive")}</span>
        </label>
        <div className="form-actions">
          {editing !== null ? (
            <>
              <button type="submit" className="button button-primary">
                {t("common.save")}
              </button>
              <button type="button" className="button" onClick={reset}>
                {t("common.cancel")}
              </button>
            </>
          ) : (
            <button type="submit" className="button button-primary">
              {t("pronunciation.add")}
            </button>
          )}
        </div>
        <Notice value={notice} />
      </form>
      {entries.length === 0 ? (
        <p className="empty">{t("pronunciation.empty")}</p>
      ) : (
        <ul className="rows" aria-label={t("pronunciation.title")}>
          {entries.map((entry) => (
            <li key={entry.id} className="row" data-entry-id={entry.id}>
              <bdi className="row-title">{entry.source}</bdi>
              <ArrowRight size={14} aria-hidden="true" />
              <bdi className="row-title">{entry.replacement}</bdi>
              <span className="tag">{entry.locale ?? t("common.allLocales")}</span>
              <span className="tag">{entry.engineId ? engineLabel(entry.engineId) : t("pronunciation.allEngines")}</span>
              <span className="tag">{t(entry.scope === "project" ? "common.project" : "common.global")}</span>
              <span className="row-actions">
                <button type="button" className="button button-small" onClick={() => edit(entry)}>
                  <Pencil size={14} aria-hidden="true" />
                  {t("common.edit")}
                </button>
                <button type="button" className="button button-small button-danger" onClick={() => void remove(entry)}>
                  <Trash2 size={14} aria-hidden="true" />
                  {t("common.delete")}
                </button>
              </span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
