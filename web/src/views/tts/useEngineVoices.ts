import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { Backend } from "../../api/backend";
import { newProjectLocale } from "../../api/projectLocale";
import type { TtsCapabilities, TtsEngine, VoiceSummary } from "../../api/types";
import { defaultVoice } from "./defaultVoice";

const noVoices: VoiceSummary[] = [];

export function voiceTags(voice: VoiceSummary): string[] {
  return voice.languages.length > 0 ? voice.languages : [voice.language];
}

export interface EngineChoice {
  engineId: string;
  setEngineId(update: (chosen: string) => string): void;
  voiceId: string;
  setVoiceId(id: string): void;
  localeFilter: string;
  setLocaleFilter(filter: string): void;
  search: string;
  // Until an opened project's document (and so its locale and settings) is in, no default
  // voice is chosen.
  documentReady: boolean;
  projectLocale: string | null;
  interfaceLocale: string;
  showFailure(reason: unknown): void;
  // The chosen engine's capabilities, as each load answers them.
  onCapabilities(capabilities: TtsCapabilities): void;
}

// The engines offered, the chosen engine's voices and capabilities, the language filter's
// tags and the voices it keeps; the chosen engine and voice fall back to ones on offer.
export function useEngineVoices(backend: Backend, choice: EngineChoice) {
  const { engineId, setEngineId, voiceId, setVoiceId, localeFilter, setLocaleFilter, search } = choice;
  const { documentReady, projectLocale, interfaceLocale, showFailure } = choice;
  const [engines, setEngines] = useState<TtsEngine[]>([]);
  const [enginesLoaded, setEnginesLoaded] = useState(false);
  // The voices of the engine named with them; another engine's list is never offered.
  const [voiceList, setVoiceList] = useState<{ engineId: string; voices: VoiceSummary[] }>({ engineId: "", voices: [] });
  const [capabilities, setCapabilities] = useState<TtsCapabilities | null>(null);
  const onCapabilities = useRef(choice.onCapabilities);
  onCapabilities.current = choice.onCapabilities;

  useEffect(() => {
    backend.invoke<TtsEngine[] | null>("list_tts_engines").then(
      (list) => {
        setEngines(list ?? []);
        setEnginesLoaded(true);
      },
      (reason) => {
        setEnginesLoaded(true);
        showFailure(reason);
      },
    );
  }, [backend, showFailure]);

  const offeredEngines = useMemo(() => engines.filter((e) => e.location === "local" || e.connected), [engines]);

  useEffect(() => {
    if (engines.length === 0) return;
    setEngineId((chosen) => {
      const kept = offeredEngines.find((e) => e.id === chosen && (e.location === "local" || e.connected));
      return kept ? chosen : (offeredEngines.find((e) => e.location === "local")?.id ?? "");
    });
  }, [engines, offeredEngines, setEngineId]);

  const voiceRequest = useRef(0);
  const loadVoices = useCallback(
    (id: string) => {
      const request = ++voiceRequest.current;
      if (id === "") return;
      Promise.all([
        backend.invoke<VoiceSummary[] | null>("list_voices", { request: { engineId: id } }),
        backend.invoke<TtsCapabilities | null>("get_tts_capabilities", { request: { engineId: id } }),
      ]).then(
        ([list, caps]) => {
          if (request !== voiceRequest.current) return;
          setVoiceList({ engineId: id, voices: list ?? [] });
          setCapabilities(caps);
          if (caps) onCapabilities.current(caps);
        },
        (reason) => {
          if (request !== voiceRequest.current) return;
          // An engine whose voices never came has none to offer; a failed refresh keeps them.
          setVoiceList((shown) => (shown.engineId === id ? shown : { engineId: id, voices: [] }));
          showFailure(reason);
        },
      );
    },
    [backend, showFailure],
  );
  useEffect(() => loadVoices(engineId), [engineId, loadVoices]);

  const engine = engines.find((e) => e.id === engineId) ?? null;
  const voicesLoaded = engineId !== "" && voiceList.engineId === engineId;
  const voices = voicesLoaded ? voiceList.voices : noVoices;
  // Until the engines, the chosen engine's voices and an opened project's settings are in,
  // there is nothing to say about the voices yet.
  const voicesPending = !enginesLoaded || (engineId !== "" && !voicesLoaded) || !documentReady;
  const voice = voices.find((v) => v.id === voiceId) ?? null;

  const tags = useMemo(
    () => [...new Set(voices.flatMap(voiceTags).filter((tag) => tag !== "" && tag !== "multilingual"))].sort(),
    [voices],
  );
  useEffect(() => {
    if (localeFilter !== "all" && !tags.includes(localeFilter)) setLocaleFilter("all");
  }, [tags, localeFilter, setLocaleFilter]);

  const filteredVoices = useMemo(() => {
    const needle = search.toLowerCase();
    return voices.filter(
      (v) =>
        (localeFilter === "all" || voiceTags(v).includes(localeFilter)) &&
        [v.displayName, ...v.languages].join(" ").toLowerCase().includes(needle),
    );
  }, [voices, localeFilter, search]);
  // A voice that is not offered gives way to the default one; the project's locale is known
  // only once its document has loaded.
  useEffect(() => {
    if (!voicesLoaded || !documentReady) return;
    if (voices.length === 0) {
      if (voiceId !== "") setVoiceId("");
      return;
    }
    if (filteredVoices.length === 0 || filteredVoices.some((v) => v.id === voiceId)) return;
    setVoiceId(defaultVoice(filteredVoices, projectLocale ?? newProjectLocale, interfaceLocale)?.id ?? "");
  }, [voicesLoaded, documentReady, voices, filteredVoices, voiceId, setVoiceId, projectLocale, interfaceLocale]);

  return {
    engines,
    offeredEngines,
    engine,
    capabilities,
    setCapabilities,
    voices,
    voicesPending,
    voice,
    tags,
    filteredVoices,
    loadVoices,
  };
}

export type EngineVoices = ReturnType<typeof useEngineVoices>;
