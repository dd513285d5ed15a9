// The workspace picture and its brightness: the caption of the brightness,
// the styles that show both, the reduction of a chosen picture to a small
// JPEG, and the record stored in the web view's IndexedDB.
export const maxBackgroundBytes = 40 * 1024 * 1024;
export const maxBackgroundSide = 2560;
export const backgroundFill = "#eef0f5";
export const backgroundJpegQuality = 0.9;

export const preferencesDatabase = "orvanta-preferences";
export const preferencesVersion = 1;
export const preferencesStore = "settings";
export const appearanceKey = "appearance";

export const messages = {
  openFailed: "无法读取个性化设置",
  blocked: "请关闭其他Veltrano窗口后重试",
  malformed: "个性化设置无法读取，请重新选择背景",
  writeFailed: "保存失败，请检查程序目录是否可写或磁盘是否已满",
  wrongType: "请选择 JPEG 或 PNG 图片",
  tooLarge: "背景图片不能超过 40 MB",
  undecodable: "无法读取背景图片，请换一张 JPEG 或 PNG 图片",
  noSurface: "无法读取背景图片",
  unknown: "无法读取背景图片，请换一张图片",
} as const;

export interface AppearanceRecord {
  image: Blob | null;
  brightness: number;
}

export function brightnessCaption(brightness: number): string {
  if (brightness < 0) return `变暗 ${Math.abs(brightness)}%`;
  if (brightness > 0) return `变亮 ${brightness}%`;
  return "原图";
}

// The layer over the picture: black darkens it, white lightens it.
export function shadeStyle(brightness: number): { background: string; opacity: string } {
  return { background: brightness < 0 ? "#000" : "#fff", opacity: String(Math.abs(brightness) / 100) };
}

export function pictureStyle(url: string): { backgroundImage: string } {
  return { backgroundImage: `url("${url}")` };
}

// A picture is never enlarged; its longer side becomes at most 2560 pixels.
export function reducedSize(width: number, height: number): { width: number; height: number } {
  const scale = Math.min(1, maxBackgroundSide / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

// The checks made before a chosen file is decoded.
export function backgroundFileError(file: { type: string; size: number }): string {
  if (file.type !== "image/jpeg" && file.type !== "image/png") return messages.wrongType;
  if (file.size > maxBackgroundBytes) return messages.tooLarge;
  return "";
}

export async function prepareWorkspaceBackground(file: File): Promise<Blob> {
  const refused = backgroundFileError(file);
  if (refused) throw new Error(refused);
  let bitmap: ImageBitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch {
    throw new Error(messages.undecodable);
  }
  try {
    const size = reducedSize(bitmap.width, bitmap.height);
    const canvas = document.createElement("canvas");
    canvas.width = size.width;
    canvas.height = size.height;
    const context = canvas.getContext("2d");
    if (!context) throw new Error(messages.noSurface);
    // Transparent areas of a PNG become this light grey.
    context.fillStyle = backgroundFill;
    context.fillRect(0, 0, size.width, size.height);
    context.drawImage(bitmap, 0, 0, size.width, size.height);
    const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/jpeg", backgroundJpegQuality));
    if (!blob) throw new Error(messages.noSurface);
    return blob;
  } finally {
    bitmap.close();
  }
}

// A missing record is the default workspace; anything else must be exactly
// what the page writes.
export function appearanceFromRecord(value: unknown): AppearanceRecord {
  if (value === undefined || value === null) return { image: null, brightness: 0 };
  if (typeof value !== "object") throw new Error(messages.malformed);
  const record = value as { image?: unknown; brightness?: unknown };
  const image = record.image;
  const brightness = record.brightness;
  if (image !== null && !(image instanceof Blob)) throw new Error(messages.malformed);
  if (typeof brightness !== "number" || !Number.isInteger(brightness) || brightness < -100 || brightness > 100) {
    throw new Error(messages.malformed);
  }
  return { image, brightness };
}

export function openPreferences(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    let request: IDBOpenDBRequest;
    try {
      request = indexedDB.open(preferencesDatabase, preferencesVersion);
    } catch {
      reject(new Error(messages.openFailed));
      return;
    }
    let settled = false;
    const fail = (message: string) => {
      settled = true;
      reject(new Error(message));
    };
    request.onupgradeneeded = () => {
      request.result.createObjectStore(preferencesStore);
    };
    request.onsuccess = () => {
      // A connection that arrives after a blocked opening was given up is closed.
      if (settled) request.result.close();
      else resolve(request.result);
    };
    request.onerror = () => fail(messages.openFailed);
    request.onblocked = () => fail(messages.blocked);
  });
}

export async function readPreferences(): Promise<AppearanceRecord> {
  const database = await openPreferences();
  try {
    const stored = await new Promise<unknown>((resolve, reject) => {
      try {
        const request = database.transaction(preferencesStore, "readonly").objectStore(preferencesStore).get(appearanceKey);
        request.onsuccess = () => resolve(request.result);
        request.onerror = () => reject(new Error(messages.openFailed));
      } catch {
        reject(new Error(messages.openFailed));
      }
    });
    return appearanceFromRecord(stored);
  } finally {
    database.close();
  }
}

export async function writePreferences(record: AppearanceRecord): Promise<void> {
  const database = await openPreferences();
  try {
    await new Promise<void>((resolve, reject) => {
      const fail = () => reject(new Error(messages.writeFailed));
      try {
        const transaction = database.transaction(preferencesStore, "readwrite");
        transaction.oncomplete = () => resolve();
        transaction.onerror = fail;
        transaction.onabort = fail;
        transaction.objectStore(preferencesStore).put({ image: record.image, brightness: record.brightness }, appearanceKey);
      } catch {
        fail();
      }
    });
  } finally {
    database.close();
  }
}
