// Whether the current settings still equal a saved style's settings.
import { defaultTextOptions, frameOptionKeys, frameOptionsFrom } from "./defaults";
import type { Positions, Settings, TextOptions } from "./types";

// The stored fractions come back as 32-bit floats.
export const positionTolerance = 1e-6;

// Equal values at every depth, whatever the order of the keys of an object.
export function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (Array.isArray(a) || Array.isArray(b)) {
    return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((item, i) => sameValue(item, b[i]));
  }
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  const keys = Object.keys(left);
  return keys.length === Object.keys(right).length && keys.every((key) => key in right && sameValue(left[key], right[key]));
}

// A field that one side lacks counts as its default.
function completeTextOptions(options: Partial<TextOptions> | null | undefined): TextOptions {
  const defaults = defaultTextOptions();
  const given = options ?? {};
  return {
    copyright: { ...defaults.copyright, ...(given.copyright ?? {}) },
    logo: { ...defaults.logo, ...(given.logo ?? {}) },
    fontSize: given.fontSize === undefined ? defaults.fontSize : given.fontSize,
    color: given.color === undefined ? defaults.color : given.color,
    custom: given.custom ?? defaults.custom,
  };
}

function positionsDiffer(current: Positions, saved: Positions): boolean {
  const keys = new Set([...Object.keys(current), ...Object.keys(saved)]) as Set<keyof Positions>;
  for (const key of keys) {
    const a = current[key];
    const b = saved[key];
    if (!a || !b) return true;
    if (Math.abs(a.x - b.x) > positionTolerance || Math.abs(a.y - b.y) > positionTolerance) return true;
  }
  return false;
}

export function settingsDiffer(current: Settings, saved: Partial<Settings>): boolean {
  const currentFrame = frameOptionsFrom(current.frameOptions);
  const savedFrame = frameOptionsFrom(saved.frameOptions);
  if (frameOptionKeys.some((key) => currentFrame[key] !== savedFrame[key])) return true;
  if (!sameValue(completeTextOptions(current.textOptions), completeTextOptions(saved.textOptions))) return true;
  if (positionsDiffer(current.positions ?? {}, saved.positions ?? {})) return true;
  return (
    current.frameStyle !== (saved.frameStyle ?? "bar") ||
    current.palette !== (saved.palette ?? "light") ||
    current.barPercent !== saved.barPercent ||
    current.jpegQuality !== saved.jpegQuality ||
    current.format !== saved.format ||
    current.signature !== saved.signature
  );
}
