import { describe, expect, it } from "vitest";
import { appearanceFromRecord, backgroundFileError, brightnessCaption, messages, reducedSize } from "./appearance";

describe("brightnessCaption", () => {
  it.each([
    { brightness: 0, caption: "原图" },
    { brightness: -40, caption: "变暗 40%" },
    { brightness: -100, caption: "变暗 100%" },
    { brightness: 1, caption: "变亮 1%" },
    { brightness: 100, caption: "变亮 100%" },
  ])("$brightness reads $caption", ({ brightness, caption }) => {
    expect(brightnessCaption(brightness)).toBe(caption);
  });
});

describe("reducedSize", () => {
  it.each([
    { size: [5000, 2500], reduced: [2560, 1280] },
    { size: [2500, 5000], reduced: [1280, 2560] },
    { size: [1000, 800], reduced: [1000, 800] },
    { size: [2560, 2560], reduced: [2560, 2560] },
    { size: [3000, 1001], reduced: [2560, 854] },
    { size: [100000, 1], reduced: [2560, 1] },
  ])("$size becomes $reduced", ({ size, reduced }) => {
    expect(reducedSize(size[0], size[1])).toEqual({ width: reduced[0], height: reduced[1] });
  });
});

describe("backgroundFileError", () => {
  it.each([
    { type: "image/jpeg", size: 41_943_040, error: "" },
    { type: "image/png", size: 41_943_041, error: messages.tooLarge },
    { type: "image/png", size: 1, error: "" },
    { type: "image/webp", size: 1, error: messages.wrongType },
    { type: "", size: 1, error: messages.wrongType },
  ])("$type of $size bytes", ({ type, size, error }) => {
    expect(backgroundFileError({ type, size })).toBe(error);
  });
});

describe("appearanceFromRecord", () => {
  const picture = new Blob([new Uint8Array([1, 2, 3])], { type: "image/jpeg" });

  it.each([
    { name: "a missing record", stored: undefined, brightness: 0, image: null },
    { name: "no picture", stored: { image: null, brightness: -100 }, brightness: -100, image: null },
    { name: "a picture", stored: { image: picture, brightness: 100 }, brightness: 100, image: picture },
  ])("reads $name", ({ stored, brightness, image }) => {
    expect(appearanceFromRecord(stored)).toEqual({ image, brightness });
  });

  it.each([
    { name: "brightness 150", stored: { image: null, brightness: 150 } },
    { name: "a fractional brightness", stored: { image: null, brightness: 1.5 } },
    { name: "no brightness", stored: { image: null } },
    { name: "an image that is no blob", stored: { image: "data:", brightness: 0 } },
    { name: "a record that is no object", stored: 7 },
  ])("refuses $name", ({ stored }) => {
    expect(() => appearanceFromRecord(stored)).toThrow(messages.malformed);
  });
});
