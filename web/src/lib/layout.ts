// Layer placement inside the footer's content area, in finished-image
// pixels: the clamp to whole pixels, the stored fractions of the free room,
// the snap grid of the text and logo dialog and its scale.
import type { CanvasLayout, LayoutRect, Position, Rgb } from "./types";

export interface Size {
  width: number;
  height: number;
}

export interface Corner {
  x: number;
  y: number;
}

// Keeps the corner inside the content area; a layer larger than the area
// is pinned to its left or top edge.
export function clampLayerPosition(geometry: CanvasLayout, layer: Size, x: number, y: number): Corner {
  const c = geometry.content;
  return {
    x: Math.round(Math.max(c.x, Math.min(c.x + c.width - layer.width, x))),
    y: Math.round(Math.max(c.y, Math.min(c.y + c.height - layer.height, y))),
  };
}

// The share of the free room left of and above the layer; the free room
// counts as at least one pixel.
export function normalizeLayerPosition(geometry: CanvasLayout, layer: Size & Corner): Position {
  const c = geometry.content;
  return {
    x: (layer.x - c.x) / Math.max(1, c.width - layer.width),
    y: (layer.y - c.y) / Math.max(1, c.height - layer.height),
  };
}

// The content rectangle as the dialog computes with it: a missing or zero
// value counts as 0 for the corner and 1 for the size.
export function contentRect(geometry: CanvasLayout | null | undefined): LayoutRect {
  const c = geometry?.content;
  return { x: c?.x || 0, y: c?.y || 0, width: c?.width || 1, height: c?.height || 1 };
}

// From the viewport's inner edge to the grid's inside: its 20 px padding and
// the grid's 1 px border.
export const gridInset = 21;

// CSS pixels per finished-image pixel: at zoom 1 the grid and its 1 px
// border fill the viewport inside its 20 px padding.
export function gridScale(viewportWidth: number, contentWidth: number, zoom: number): number {
  return (Math.max(1, viewportWidth - 2 * gridInset) / contentWidth) * zoom;
}

// The left edges of the three legend labels in the strip above the grid
// viewport, whose edges are the viewport's inner edges: the first label
// starts at the photo's left guide, the second is centred on the centre guide
// and the third ends at the right guide, wherever the zoomed grid is scrolled;
// a label whose guide is scrolled away lies outside the strip. Where the grid
// is too narrow for the three, each label keeps `gap` from the one before it.
export function legendPlaces(gridWidth: number, scrollLeft: number, labelWidths: readonly number[], gap: number): number[] {
  const left = gridInset - scrollLeft;
  const [first, centre, last] = labelWidths;
  const places = [left, left + gridWidth / 2 - centre / 2, left + gridWidth - last];
  places[1] = Math.max(places[1], places[0] + first + gap);
  places[2] = Math.max(places[2], places[1] + centre + gap);
  return places;
}

// One cell is square: its side follows the rows across the content height.
export function cellSize(contentHeight: number, density: number): number {
  return contentHeight / density;
}

// Snaps a dragged corner to the grid anchored at the content's top-left
// corner and keeps it inside the content area.
export function snapLayerCorner(content: LayoutRect, layer: Size, raw: Corner, cell: number): Corner {
  const snap = (value: number, origin: number) => origin + Math.round((value - origin) / cell) * cell;
  const keep = (value: number, origin: number, room: number) => Math.max(origin, Math.min(origin + room, value));
  return {
    x: keep(snap(raw.x, content.x), content.x, content.width - layer.width),
    y: keep(snap(raw.y, content.y), content.y, content.height - layer.height),
  };
}

export function colorText(color: Rgb | null): string {
  const bytes = color ?? [32, 32, 32];
  return `#${bytes.map((byte) => byte.toString(16).padStart(2, "0")).join("")}`;
}

export function colorFromText(text: string): Rgb | null {
  const match = /^#([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})$/.exec(text);
  if (!match) return null;
  return [parseInt(match[1], 16), parseInt(match[2], 16), parseInt(match[3], 16)];
}
