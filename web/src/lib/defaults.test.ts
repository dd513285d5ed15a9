import { describe, expect, it } from "vitest";
import { frameOptionsError, frameRangeMessage, qualityError, qualityMessage, textOptionsError, fontSizeMessage, logoWidthMessage } from "./checks";
import { defaultFrameOptions, defaultTextOptions, fieldLabel, frameOptionsFrom } from "./defaults";
import type { FrameOptions, LayerField } from "./types";

describe("defaults", () => {
  it("are fresh on every call", () => {
    const first = defaultTextOptions();
    first.custom.custom1 = "x";
    first.copyright.enabled = true;
    expect(defaultTextOptions().custom).toEqual({});
    expect(defaultTextOptions().copyright.enabled).toBe(false);
    expect(defaultTextOptions().copyright.text).toBe("© 2026 XYZ · example.com");
  });

  it("frame options carry the nine fields and never backgroundStrength", () => {
    const overlaid = frameOptionsFrom({ topPercent: 8, backgroundStrength: 99 } as Partial<FrameOptions>);
    expect(Object.keys(overlaid)).toEqual(Object.keys(defaultFrameOptions()));
    expect(overlaid.topPercent).toBe(8);
  });
});

describe("fieldLabel", () => {
  it.each<[LayerField, string]>([
    ["title", "标题"],
    ["exposure", "拍摄参数"],
    ["signature", "署名"],
    ["custom3", "自定义文字 3"],
    ["copyright", "版权署名"],
    ["logo", "Logo"],
  ])("%s is %s", (field, label) => {
    expect(fieldLabel(field)).toBe(label);
  });
});

describe("page checks", () => {
  it.each<[string, Partial<FrameOptions>, string]>([
    ["the defaults", {}, ""],
    ["margins at 50", { topPercent: 50, leftPercent: 50, rightPercent: 50, blurMarginPercent: 50 }, ""],
    ["a margin of 51", { leftPercent: 51 }, frameRangeMessage],
    ["corners of 26", { cornerPercent: 26 }, frameRangeMessage],
    ["shadow size 0", { shadowSizePercent: 0 }, frameRangeMessage],
    ["shadow size 11", { shadowSizePercent: 11 }, frameRangeMessage],
    ["blur strength 100", { blurStrength: 100 }, ""],
    ["a cleared field", { topPercent: "" as unknown as number }, frameRangeMessage],
    ["a fraction", { shadowOpacity: 2.5 }, frameRangeMessage],
  ])("frame options with %s", (_, change, error) => {
    expect(frameOptionsError({ ...defaultFrameOptions(), ...change })).toBe(error);
  });

  it.each<[string, number | string, string]>([
    ["jpg", 95, ""],
    ["jpg", 1, ""],
    ["jpg", 101, qualityMessage],
    ["jpg", "", qualityMessage],
    ["jpg", 9.5, qualityMessage],
    ["png", "", ""],
  ])("quality of %s %j", (format, input, error) => {
    expect(qualityError(format, input)).toBe(error);
  });

  it.each<[string, number, number | string | null, string]>([
    ["automatic size", 10, null, ""],
    ["logo width 31", 31, null, logoWidthMessage],
    ["font size 7", 10, 7, fontSizeMessage],
    ["a cleared font size", 10, "", fontSizeMessage],
    ["font size 512", 2, 512, ""],
  ])("text options with %s", (_, widthPercent, fontSize, error) => {
    const options = defaultTextOptions();
    options.logo.widthPercent = widthPercent;
    options.fontSize = fontSize as number | null;
    expect(textOptionsError(options)).toBe(error);
  });
});
