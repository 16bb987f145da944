import type { MessageKey } from "../../i18n/catalogue";

// One item of the answer of list_stt_models and of the model actions.
export interface SttModel {
  id: string;
  fileName: string;
  byteSize: number;
  installed: boolean;
  active: boolean;
  multilingual: boolean;
  // The active model's file has the right size but fails its SHA-256 check.
  damaged: boolean;
}

// The payload of stt-model-download.
export interface ModelDownloadProgress {
  modelId: string;
  downloadedBytes: number;
  totalBytes: number;
}

export interface SttModelDescription {
  name: MessageKey;
  description: MessageKey;
  accuracy: MessageKey;
}

const descriptions: Record<string, SttModelDescription> = {
  "base-en-q5": {
    name: "sttModels.baseEnglish",
    description: "sttModels.baseEnglishDescription",
    accuracy: "sttModels.accuracyFast",
  },
  "small-multilingual-q5": {
    name: "sttModels.smallMultilingual",
    description: "sttModels.smallMultilingualDescription",
    accuracy: "sttModels.accuracyBalanced",
  },
  "medium-multilingual-q5": {
    name: "sttModels.mediumMultilingual",
    description: "sttModels.mediumMultilingualDescription",
    accuracy: "sttModels.accuracyHighest",
  },
};

export function describeSttModel(id: string): SttModelDescription | undefined {
  return Object.prototype.hasOwnProperty.call(descriptions, id) ? descriptions[id] : undefined;
}

// Downloaded share in whole percent, at most 100.
export function downloadPercent(progress: ModelDownloadProgress): number {
  if (!(progress.totalBytes > 0)) return 0;
  return Math.min(100, Math.round((progress.downloadedBytes / progress.totalBytes) * 100));
}
