import { describe, expect, it } from "vitest";
import {
  cellSize,
  clampLayerPosition,
  colorFromText,
  colorText,
  gridInset,
  gridScale,
  legendPlaces,
  normalizeLayerPosition,
  snapLayerCorner,
} from "./layout";
import type { CanvasLayout } from "./types";

function geometry(content: { x: number; y: number; width: number; height: number }): CanvasLayout {
  return {
    width: 1200,
    height: 1400,
    photo: { x: 100, y: 0, width: 1000, height: 1000 },
    footer: { x: 0, y: 1000, width: 1200, height: 400 },
    content,
    cornerRadius: 0,
    shadowExtent: 0,
    shadowOpacity: 0,
  };
}

const area = geometry({ x: 100, y: 1000, width: 1000, height: 400 });

describe("clampLayerPosition", () => {
  it.each([
    { name: "inside, whole", layer: [200, 50], at: [300, 1100], corner: [300, 1100] },
    { name: "halves round up", layer: [200, 50], at: [300.5, 1100.5], corner: [301, 1101] },
    { name: "below the left and top edges", layer: [200, 50], at: [-40, 900], corner: [100, 1000] },
    { name: "beyond the right and bottom edges", layer: [200, 50], at: [5000, 5000], corner: [900, 1350] },
    { name: "wider and taller than the content", layer: [1500, 500], at: [600, 1200], corner: [100, 1000] },
  ])("$name", ({ layer, at, corner }) => {
    expect(clampLayerPosition(area, { width: layer[0], height: layer[1] }, at[0], at[1])).toEqual({ x: corner[0], y: corner[1] });
  });
});

describe("normalizeLayerPosition", () => {
  it.each([
    { name: "left and top edges", layer: [200, 50, 100, 1000], position: [0, 0] },
    { name: "right and bottom edges", layer: [200, 50, 900, 1350], position: [1, 1] },
    { name: "middle of the free room", layer: [200, 50, 500, 1175], position: [0.5, 0.5] },
    { name: "as wide as the content, whatever its corner", layer: [1000, 400, 100, 1000], position: [0, 0] },
    { name: "wider than the content, clamped first", layer: [1500, 500, 100, 1000], position: [0, 0] },
  ])("$name", ({ layer, position }) => {
    const [width, height, x, y] = layer;
    expect(normalizeLayerPosition(area, { width, height, x, y })).toEqual({ x: position[0], y: position[1] });
  });

  it("gives fractions within 0..1 for every clamped corner", () => {
    const layer = { width: 333, height: 77 };
    for (const wish of [-1e6, -1, 0, 123.4, 1e6]) {
      const corner = clampLayerPosition(area, layer, wish + 100, wish + 1000);
      const position = normalizeLayerPosition(area, { ...layer, ...corner });
      expect(position.x).toBeGreaterThanOrEqual(0);
      expect(position.x).toBeLessThanOrEqual(1);
      expect(position.y).toBeGreaterThanOrEqual(0);
      expect(position.y).toBeLessThanOrEqual(1);
    }
  });
});

describe("snap grid", () => {
  const content = { x: 100, y: 1000, width: 3000, height: 1000 };
  const cell = cellSize(content.height, 8);

  it("has square cells of the content height over the density", () => {
    expect(cell).toBe(125);
  });

  it.each([
    { name: "nearest multiple from the content's corner", raw: [100 + 260, 1000 + 190], snapped: [100 + 250, 1000 + 250] },
    { name: "half a cell rounds up", raw: [100 + 62.5, 1000 + 62.4], snapped: [100 + 125, 1000] },
    { name: "stopped at the right and bottom edges", raw: [100 + 2990, 1000 + 990], snapped: [100 + 3000 - 400, 1000 + 1000 - 60] },
    { name: "stopped at the left and top edges", raw: [-500, 0], snapped: [100, 1000] },
  ])("$name", ({ raw, snapped }) => {
    expect(snapLayerCorner(content, { width: 400, height: 60 }, { x: raw[0], y: raw[1] }, cell)).toEqual({ x: snapped[0], y: snapped[1] });
  });

  it("pins a layer wider than the content to its left edge", () => {
    expect(snapLayerCorner(content, { width: 4000, height: 60 }, { x: 900, y: 1000 }, cell).x).toBe(100);
  });

  it.each([
    { viewport: 700, width: 658, zoom: 1, scale: 1 },
    { viewport: 700, width: 1316, zoom: 2, scale: 1 },
    { viewport: 20, width: 100, zoom: 1, scale: 0.01 },
  ])("scale at viewport $viewport, content $width, zoom $zoom is $scale", ({ viewport, width, zoom, scale }) => {
    expect(gridScale(viewport, width, zoom)).toBeCloseTo(scale, 12);
  });
});

describe("legend labels", () => {
  const labels = [48, 48, 48];
  const gap = 8;
  const zooms = Array.from({ length: 13 }, (_, step) => 1 + step * 0.25);
  // The viewports of the dialog at the smallest and the default window.
  const cases = [568, 1114].flatMap((viewport) =>
    zooms.flatMap((zoom) => [0, 0.5, 1].map((scrolled) => ({ viewport, zoom, scrolled }))),
  );

  it.each(cases)("stand over their guides without overlap: viewport $viewport, zoom $zoom, scrolled $scrolled", ({ viewport, zoom, scrolled }) => {
    const gridWidth = 1600 * gridScale(viewport, 1600, zoom);
    const scrollLeft = scrolled * (gridWidth + 2 * gridInset - viewport);
    const places = legendPlaces(gridWidth, scrollLeft, labels, gap);
    const guides = [0, gridWidth / 2, gridWidth].map((x) => gridInset - scrollLeft + x);
    guides.forEach((guide, i) => {
      expect(places[i]).toBeLessThanOrEqual(guide);
      expect(places[i] + labels[i]).toBeGreaterThanOrEqual(guide);
    });
    expect(places[0] + labels[0] + gap).toBeLessThanOrEqual(places[1]);
    expect(places[1] + labels[1] + gap).toBeLessThanOrEqual(places[2]);
  });

  it.each([
    { name: "at 100 % they fill the strip", zoom: 1, scrollLeft: 0, places: [21, 326, 631] },
    { name: "at 200 % unscrolled the right one lies beyond the strip", zoom: 2, scrollLeft: 0, places: [21, 655, 1289] },
    { name: "at 200 % scrolled to the end the left one lies before it", zoom: 2, scrollLeft: 658, places: [-637, -3, 631] },
  ])("$name", ({ zoom, scrollLeft, places }) => {
    expect(legendPlaces(658 * zoom, scrollLeft, labels, gap)).toEqual(places);
  });

  it("keeps the gap where the grid is narrower than the labels", () => {
    expect(legendPlaces(100, 0, labels, gap)).toEqual([21, 77, 133]);
  });
});

describe("colour text", () => {
  it.each([
    { color: null, text: "#202020" },
    { color: [255, 0, 171] as [number, number, number], text: "#ff00ab" },
  ])("$text", ({ color, text }) => {
    expect(colorText(color)).toBe(text);
  });

  it("reads the digit pairs back", () => {
    expect(colorFromText("#FF00ab")).toEqual([255, 0, 171]);
    expect(colorFromText("red")).toBeNull();
  });
});
