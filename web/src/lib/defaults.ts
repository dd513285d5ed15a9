// The shared defaults, made fresh on every call so that callers may change
// what they get, and the labels of the footer texts and layers.
import { buildInfo } from "./build";
import type { FooterKey, FooterText, FrameOptions, LayerField, TextOptions } from "./types";

export function defaultTextOptions(): TextOptions {
  return {
    copyright: { enabled: false, text: buildInfo.defaultCopyrightLine },
    logo: { brand: "none", widthPercent: 10 },
    fontSize: null,
    color: null,
    custom: {},
  };
}

export function defaultFrameOptions(): FrameOptions {
  return {
    topPercent: 6,
    leftPercent: 6,
    rightPercent: 6,
    blurMarginPercent: 10,
    blurStrength: 50,
    cornerPercent: 0,
    shadow: false,
    shadowSizePercent: 3,
    shadowOpacity: 30,
  };
}

export const frameOptionKeys = Object.keys(defaultFrameOptions()) as (keyof FrameOptions)[];

export function emptyFooter(): FooterText {
  return { title: "", camera: "", lens: "", exposure: "", date: "", signature: "" };
}

// A copy that shares nothing with the live state and holds only JSON values.
export function deepCopy<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T;
}

// The defaults overlaid with the given fields; only the nine fields the page
// knows are kept, so nothing else is ever sent.
export function frameOptionsFrom(saved: Partial<FrameOptions> | null | undefined): FrameOptions {
  const options = defaultFrameOptions();
  const record = options as unknown as Record<string, unknown>;
  for (const key of frameOptionKeys) {
    const value = saved?.[key];
    if (value !== undefined) record[key] = value;
  }
  return options;
}

export const footerFields: readonly { key: FooterKey; label: string }[] = [
  { key: "title", label: "标题" },
  { key: "camera", label: "相机" },
  { key: "lens", label: "镜头" },
  { key: "exposure", label: "拍摄参数" },
  { key: "date", label: "拍摄时间" },
  { key: "signature", label: "署名" },
];

export function fieldLabel(field: LayerField): string {
  if (field === "copyright") return "版权署名";
  if (field === "logo") return "Logo";
  if (field.startsWith("custom")) return `自定义文字 ${field.slice("custom".length)}`;
  return footerFields.find((entry) => entry.key === field)?.label ?? field;
}
