// The records that travel between the page and the native commands, in the
// JSON shapes the backend reads and writes.
export const layerFields = [
  "title",
  "camera",
  "lens",
  "exposure",
  "date",
  "signature",
  "custom1",
  "custom2",
  "custom3",
  "custom4",
  "custom5",
  "custom6",
  "custom7",
  "custom8",
  "copyright",
  "logo",
] as const;
export type LayerField = (typeof layerFields)[number];

export const customFields = ["custom1", "custom2", "custom3", "custom4", "custom5", "custom6", "custom7", "custom8"] as const;
export type CustomField = (typeof customFields)[number];

export type FrameStyle = "bar" | "frame" | "blur";
export type Palette = "light" | "dark";
export type LogoBrand = "none" | "xiaomi" | "sony";
export type ExportFormat = "jpg" | "png";

export interface Position {
  x: number;
  y: number;
}
export type Positions = Partial<Record<LayerField, Position>>;

export interface FooterText {
  title: string;
  camera: string;
  lens: string;
  exposure: string;
  date: string;
  signature: string;
}
export type FooterKey = keyof FooterText;

export interface CopyrightOptions {
  enabled: boolean;
  text: string;
}

export interface LogoOptions {
  brand: LogoBrand;
  widthPercent: number;
}

export type Rgb = [number, number, number];

export interface TextOptions {
  copyright: CopyrightOptions;
  logo: LogoOptions;
  fontSize: number | null;
  color: Rgb | null;
  custom: Partial<Record<LayerField, string>>;
}

export interface FrameOptions {
  topPercent: number;
  leftPercent: number;
  rightPercent: number;
  blurMarginPercent: number;
  blurStrength: number;
  cornerPercent: number;
  shadow: boolean;
  shadowSizePercent: number;
  shadowOpacity: number;
}

export interface Settings {
  textOptions: TextOptions;
  positions: Positions;
  frameStyle: FrameStyle;
  palette: Palette;
  frameOptions: FrameOptions;
  barPercent: number;
  jpegQuality: number;
  format: ExportFormat;
  signature: string;
}

export interface Style {
  name: string;
  settings: Settings;
}

export interface PhotoRecord {
  generation: number;
  name: string;
  footer: FooterText;
  warning: string | null;
}

export interface LayoutRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface CanvasLayout {
  width: number;
  height: number;
  photo: LayoutRect;
  footer: LayoutRect;
  content: LayoutRect;
  cornerRadius: number;
  shadowExtent: number;
  shadowOpacity: number;
}

export interface OverlayAsset {
  assetId: number;
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface LayerAsset {
  assetId: number;
  field: LayerField;
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface PreviewRecord {
  geometry: CanvasLayout;
  backgroundId: number;
  overlay: OverlayAsset | null;
  previewWidth: number;
  previewHeight: number;
  photoLeft: number;
  photoWidth: number;
  barHeight: number;
  layers: LayerAsset[];
  revision: number;
  width: number;
  height: number;
  colorNotice: string;
}

// The argument object of "render_preview" without its requestId.
export interface RenderRequest {
  generation: number;
  footer: FooterText;
  textOptions: TextOptions;
  frameOptions: FrameOptions;
  frameStyle: FrameStyle;
  palette: Palette;
  barPercent: number;
  jpegQuality: number;
  positions: Positions;
}

// What the main window hands the text and logo dialog besides its texts.
export interface RenderSettings {
  frameOptions: FrameOptions;
  frameStyle: FrameStyle;
  palette: Palette;
  barPercent: number;
  jpegQuality: number;
}
