// The page's own checks of settings before a render is asked for.
import type { FrameOptions, TextOptions } from "./types";

export const frameRangeMessage = "参数超出范围，请检查边距、模糊、圆角和阴影设置";
export const qualityMessage = "JPEG 质量请输入 1–100 的整数";
export const logoWidthMessage = "Logo 宽度须为 2–30%";
export const fontSizeMessage = "字号须为 8–512 px";

function wholeWithin(value: unknown, low: number, high: number): boolean {
  return typeof value === "number" && Number.isInteger(value) && value >= low && value <= high;
}

function frameOptionHigh(key: string): number {
  if (key === "cornerPercent") return 25;
  if (key === "shadowSizePercent") return 10;
  return key.endsWith("Percent") ? 50 : 100;
}

export function frameOptionsError(options: FrameOptions): string {
  for (const [key, value] of Object.entries(options)) {
    if (key === "shadow") continue;
    const low = key === "shadowSizePercent" ? 1 : 0;
    if (!wholeWithin(value, low, frameOptionHigh(key))) return frameRangeMessage;
  }
  return "";
}

// The field holds a number, or the typed text when it is no number.
export function qualityAsNumber(input: number | string): number {
  if (typeof input === "number") return input;
  return input.trim() === "" ? Number.NaN : Number(input);
}

export function qualityError(format: string, input: number | string): string {
  return format === "jpg" && !wholeWithin(qualityAsNumber(input), 1, 100) ? qualityMessage : "";
}

export function textOptionsError(options: TextOptions): string {
  if (!wholeWithin(options.logo.widthPercent, 2, 30)) return logoWidthMessage;
  if (options.fontSize !== null && !wholeWithin(options.fontSize, 8, 512)) return fontSizeMessage;
  return "";
}
