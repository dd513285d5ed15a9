import { describe, expect, it } from "vitest";
import { deepCopy, defaultFrameOptions, defaultTextOptions } from "./defaults";
import { settingsDiffer } from "./styles";
import type { Settings } from "./types";

function settings(): Settings {
  return {
    textOptions: { ...defaultTextOptions(), custom: { custom1: "旅行", custom2: "夜景" } },
    positions: { title: { x: 0.123456789, y: 1 }, logo: { x: 1, y: 0.5 } },
    frameStyle: "frame",
    palette: "dark",
    frameOptions: defaultFrameOptions(),
    barPercent: 12,
    jpegQuality: 95,
    format: "jpg",
    signature: "署名",
  };
}

type Change = (saved: Record<string, unknown> & Settings) => void;

describe("settingsDiffer", () => {
  it.each<{ name: string; change: Change }>([
    { name: "an identical copy", change: () => undefined },
    { name: "positions read back as 32-bit floats", change: (s) => (s.positions.title!.x = Math.fround(0.123456789)) },
    { name: "a position within 1e-6", change: (s) => (s.positions.logo!.y = 0.5 + 9e-7) },
    {
      name: "custom texts and fields in another order",
      change: (s) => {
        s.textOptions = { custom: { custom2: "夜景", custom1: "旅行" }, color: null, fontSize: null, logo: s.textOptions.logo, copyright: s.textOptions.copyright };
      },
    },
    { name: "text option fields left out count as their defaults", change: (s) => delete (s.textOptions as Partial<Settings["textOptions"]>).fontSize },
    { name: "frame option fields left out count as their defaults", change: (s) => delete (s.frameOptions as Partial<Settings["frameOptions"]>).shadowOpacity },
  ])("is false for $name", ({ change }) => {
    const saved = deepCopy(settings()) as Record<string, unknown> & Settings;
    change(saved);
    expect(settingsDiffer(settings(), saved)).toBe(false);
  });

  it.each<{ name: string; change: Change }>([
    { name: "a position beyond 1e-6", change: (s) => (s.positions.logo!.y = 0.5 + 2e-6) },
    { name: "a position on one side only", change: (s) => delete s.positions.logo },
    { name: "another custom text", change: (s) => (s.textOptions.custom.custom2 = "晨光") },
    { name: "an empty custom text on one side only", change: (s) => (s.textOptions.custom.custom3 = "") },
    { name: "a colour", change: (s) => (s.textOptions.color = [32, 32, 32]) },
    { name: "a frame option", change: (s) => (s.frameOptions.topPercent = 7) },
    { name: "the palette", change: (s) => (s.palette = "light") },
    { name: "the bar height", change: (s) => (s.barPercent = 13) },
    { name: "the quality", change: (s) => (s.jpegQuality = 94) },
    { name: "the format", change: (s) => (s.format = "png") },
    { name: "the signature", change: (s) => (s.signature = "") },
  ])("is true for $name", ({ change }) => {
    const saved = deepCopy(settings()) as Record<string, unknown> & Settings;
    change(saved);
    expect(settingsDiffer(settings(), saved)).toBe(true);
  });

  it("takes a missing saved style and palette as bar and light", () => {
    const current = { ...settings(), frameStyle: "bar" as const, palette: "light" as const };
    const saved = deepCopy(current) as Partial<Settings>;
    delete saved.frameStyle;
    delete saved.palette;
    expect(settingsDiffer(current, saved)).toBe(false);
    expect(settingsDiffer({ ...current, frameStyle: "blur" }, saved)).toBe(true);
  });

  it("takes missing saved text options as the defaults", () => {
    const current = { ...settings(), textOptions: defaultTextOptions() };
    const saved = deepCopy(current) as Partial<Settings>;
    delete saved.textOptions;
    expect(settingsDiffer(current, saved)).toBe(false);
  });
});
