// The page-wide cache of preview rasters, keyed by asset id. A raster is
// fetched and decoded once and shared by every holder; idle rasters stay for
// reuse up to 64 entries and 16 MiB, the least recently used leaving first,
// and held rasters are never evicted. Every object URL shown belongs to a
// held entry.
import { invokeCommand } from "./commands";
import type { CommandArgs } from "../ipc";
import type { PreviewRecord } from "./types";

export const idleEntryLimit = 64;
export const idleByteLimit = 16 * 1024 * 1024;

export interface AssetEntry {
  refs: number;
  bytes: number;
  used: number;
  promise: Promise<string>;
}

// How rasters are fetched and shown; the browser's by default, a fake in tests.
export interface AssetPlatform {
  fetch(command: string, args: CommandArgs): Promise<ArrayBuffer>;
  createUrl(bytes: ArrayBuffer): string;
  // Resolves once the image behind the URL has fully decoded.
  decode(url: string): Promise<void>;
  revoke(url: string): void;
}

export interface LoadedPreviewAssets {
  revision: number;
  imageUrl: string;
  overlayUrl: string;
  layerUrls: string[];
  dispose(): void;
}

export class PreviewAssetCache {
  readonly entries = new Map<string, AssetEntry>();
  private useClock = 0;

  constructor(private readonly platform: AssetPlatform) {}

  acquire(key: string, command: string, args: CommandArgs): Promise<string> {
    let entry = this.entries.get(key);
    if (!entry) {
      const created: AssetEntry = { refs: 0, bytes: 0, used: this.tick(), promise: Promise.resolve("") };
      created.promise = this.fetchRaster(created, command, args);
      // Holders handle failures; an evicted entry's failure has no holder left.
      created.promise.catch(() => undefined);
      this.entries.set(key, created);
      entry = created;
    }
    entry.refs += 1;
    entry.used = this.tick();
    return entry.promise;
  }

  release(keys: readonly string[]): void {
    for (const key of keys) {
      const entry = this.entries.get(key);
      if (!entry) continue;
      entry.refs = Math.max(0, entry.refs - 1);
      entry.used = this.tick();
    }
    this.evict();
  }

  evict(): void {
    const idle = [...this.entries].filter(([, entry]) => entry.refs === 0).sort((a, b) => a[1].used - b[1].used);
    let bytes = idle.reduce((sum, [, entry]) => sum + entry.bytes, 0);
    let count = idle.length;
    for (const [key, entry] of idle) {
      if (bytes <= idleByteLimit && count <= idleEntryLimit) break;
      this.remove(key, entry);
      bytes -= entry.bytes;
      count -= 1;
    }
  }

  async load(record: PreviewRecord): Promise<LoadedPreviewAssets> {
    const keys: string[] = [];
    const take = (id: number, command: string, args: CommandArgs): Promise<string> => {
      const key = String(id);
      keys.push(key);
      return this.acquire(key, command, args);
    };
    const revision = record.revision;
    const requests: Promise<string>[] = [
      take(record.backgroundId, "preview_image", { revision }),
      record.overlay ? take(record.overlay.assetId, "preview_overlay", { revision }) : Promise.resolve(""),
      ...(record.layers ?? []).map((layer, index) => take(layer.assetId, "preview_layer", { revision, index })),
    ];
    const results = await Promise.allSettled(requests);
    let disposed = false;
    const dispose = () => {
      if (disposed) return;
      disposed = true;
      this.release(keys);
    };
    const failure = results.find((result): result is PromiseRejectedResult => result.status === "rejected");
    if (failure) {
      dispose();
      // What this loader touched and nobody holds is fetched afresh next time.
      for (const key of keys) {
        const entry = this.entries.get(key);
        if (entry && entry.refs === 0) this.remove(key, entry);
      }
      throw failure.reason;
    }
    const urls = results.map((result) => (result as PromiseFulfilledResult<string>).value);
    return { revision, imageUrl: urls[0], overlayUrl: urls[1], layerUrls: urls.slice(2), dispose };
  }

  private tick(): number {
    this.useClock += 1;
    return this.useClock;
  }

  private remove(key: string, entry: AssetEntry): void {
    if (this.entries.get(key) !== entry) return;
    this.entries.delete(key);
    entry.promise.then(
      (url) => this.platform.revoke(url),
      () => undefined,
    );
  }

  private async fetchRaster(entry: AssetEntry, command: string, args: CommandArgs): Promise<string> {
    const bytes = await this.platform.fetch(command, args);
    entry.bytes = bytes.byteLength;
    const url = this.platform.createUrl(bytes);
    try {
      await this.platform.decode(url);
    } catch (failure) {
      this.platform.revoke(url);
      throw failure;
    }
    return url;
  }
}

const browserPlatform: AssetPlatform = {
  fetch: (command, args) => invokeCommand<ArrayBuffer>(command, args),
  createUrl: (bytes) => URL.createObjectURL(new Blob([bytes], { type: "image/png" })),
  decode: (url) => {
    const image = new Image();
    image.src = url;
    return image.decode();
  },
  revoke: (url) => URL.revokeObjectURL(url),
};

export const previewAssetCache = new PreviewAssetCache(browserPlatform);

export function loadPreviewAssets(record: PreviewRecord): Promise<LoadedPreviewAssets> {
  return previewAssetCache.load(record);
}
