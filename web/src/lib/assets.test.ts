import { describe, expect, it } from "vitest";
import { PreviewAssetCache, type AssetPlatform } from "./assets";
import type { CommandArgs } from "../ipc";
import type { PreviewRecord } from "./types";

const MiB = 1024 * 1024;

// A platform that answers every fetch with `sizes(args)` bytes, or fails for
// the requests that `fails` names, and records what it was asked.
function fakePlatform(options: { size?: (command: string, args: CommandArgs) => number; fails?: (args: CommandArgs) => boolean } = {}) {
  const fetched: string[] = [];
  const revoked: string[] = [];
  let made = 0;
  const platform: AssetPlatform = {
    fetch: async (command, args) => {
      fetched.push(`${command}:${JSON.stringify(args)}`);
      if (options.fails?.(args)) throw `failed ${JSON.stringify(args)}`;
      return new ArrayBuffer(options.size?.(command, args) ?? 1000);
    },
    createUrl: () => `blob:${++made}`,
    decode: async () => undefined,
    revoke: (url) => {
      revoked.push(url);
    },
  };
  return { platform, fetched, revoked };
}

function record(layerIds: number[], overlayId: number | null = null): PreviewRecord {
  const rect = { x: 0, y: 0, width: 10, height: 10 };
  return {
    geometry: { width: 10, height: 10, photo: rect, footer: rect, content: rect, cornerRadius: 0, shadowExtent: 0, shadowOpacity: 0 },
    backgroundId: 1,
    overlay: overlayId === null ? null : { assetId: overlayId, ...rect },
    previewWidth: 10,
    previewHeight: 10,
    photoLeft: 0,
    photoWidth: 10,
    barHeight: 2,
    layers: layerIds.map((assetId) => ({ assetId, field: "title", ...rect })),
    revision: 7,
    width: 10,
    height: 10,
    colorNotice: "已转换为 sRGB",
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("PreviewAssetCache", () => {
  it("loads background, overlay and layers in order with their commands", async () => {
    const { platform, fetched } = fakePlatform();
    const cache = new PreviewAssetCache(platform);
    const loaded = await cache.load(record([11, 12], 5));
    expect(fetched).toEqual([
      'preview_image:{"revision":7}',
      'preview_overlay:{"revision":7}',
      'preview_layer:{"revision":7,"index":0}',
      'preview_layer:{"revision":7,"index":1}',
    ]);
    expect(loaded.revision).toBe(7);
    expect(loaded.layerUrls).toHaveLength(2);
    expect(loaded.overlayUrl).not.toBe("");
  });

  it("gives an empty overlay URL and fetches no overlay without one", async () => {
    const { platform, fetched } = fakePlatform();
    const loaded = await new PreviewAssetCache(platform).load(record([]));
    expect(loaded.overlayUrl).toBe("");
    expect(fetched).toEqual(['preview_image:{"revision":7}']);
  });

  it("shares one fetch between two previews and releases once per dispose", async () => {
    const { platform, fetched } = fakePlatform();
    const cache = new PreviewAssetCache(platform);
    const first = await cache.load(record([30]));
    const second = await cache.load(record([30]));
    expect(fetched.filter((entry) => entry.startsWith("preview_layer"))).toHaveLength(1);
    expect(second.layerUrls[0]).toBe(first.layerUrls[0]);
    expect(cache.entries.get("30")?.refs).toBe(2);
    first.dispose();
    first.dispose();
    expect(cache.entries.get("30")?.refs).toBe(1);
    second.dispose();
    expect(cache.entries.get("30")?.refs).toBe(0);
  });

  it("evicts the least recently used of 65 idle entries at the next release", async () => {
    const { platform, revoked } = fakePlatform({ size: () => 4096 });
    const cache = new PreviewAssetCache(platform);
    const urls: string[] = [];
    for (let key = 1; key <= 65; key += 1) {
      urls.push(await cache.acquire(String(key), "preview_layer", { index: key }));
    }
    for (let key = 1; key <= 64; key += 1) cache.release([String(key)]);
    expect(cache.entries.size).toBe(65);
    cache.release(["65"]);
    await settle();
    expect(cache.entries.size).toBe(64);
    expect(cache.entries.has("1")).toBe(false);
    expect(revoked).toEqual([urls[0]]);
  });

  it.each([
    { held: false, kept: false },
    { held: true, kept: true },
  ])("an entry of 17 MiB held=$held is kept=$kept", async ({ held, kept }) => {
    const { platform, revoked } = fakePlatform({ size: () => 17 * MiB });
    const cache = new PreviewAssetCache(platform);
    await cache.acquire("big", "preview_image", { revision: 1 });
    if (held) await cache.acquire("big", "preview_image", { revision: 1 });
    cache.release(["big"]);
    await settle();
    expect(cache.entries.has("big")).toBe(kept);
    expect(revoked).toHaveLength(kept ? 0 : 1);
  });

  it("fails with the third layer's failure, holds nothing and fetches the failed key again", async () => {
    const failing = new Set([2, 3]);
    const { platform, fetched } = fakePlatform({ fails: (args) => failing.has(args.index as number) });
    const cache = new PreviewAssetCache(platform);
    await expect(cache.load(record([40, 41, 42, 43]))).rejects.toBe('failed {"revision":7,"index":2}');
    for (const entry of cache.entries.values()) expect(entry.refs).toBe(0);
    expect(cache.entries.size).toBe(0);
    failing.clear();
    fetched.length = 0;
    const loaded = await cache.load(record([40, 41, 42, 43]));
    expect(fetched).toContain('preview_layer:{"revision":7,"index":2}');
    expect(loaded.layerUrls).toHaveLength(4);
  });

  it("purges only the idle entries of a failed loader and keeps those another holder has", async () => {
    const { platform } = fakePlatform({ fails: (args) => args.index === 1 });
    const cache = new PreviewAssetCache(platform);
    const other = await cache.load(record([50]));
    await expect(cache.load(record([50, 51]))).rejects.toBeDefined();
    expect(cache.entries.get("50")?.refs).toBe(1);
    expect(cache.entries.has("51")).toBe(false);
    other.dispose();
  });

  it("revokes the URL and fails when the raster cannot be decoded", async () => {
    const { platform, revoked } = fakePlatform();
    platform.decode = async () => {
      throw new Error("decode");
    };
    const cache = new PreviewAssetCache(platform);
    await expect(cache.load(record([]))).rejects.toThrow("decode");
    expect(revoked).toEqual(["blob:1"]);
    expect(cache.entries.size).toBe(0);
  });
});
