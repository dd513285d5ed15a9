import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

describe("request ids", () => {
  const invoke = vi.fn();

  beforeEach(() => {
    vi.resetModules();
    invoke.mockReset().mockResolvedValue(null);
    vi.stubGlobal("window", { __VELTRANO_IPC__: { invoke } });
  });
  afterEach(() => vi.unstubAllGlobals());

  it("numbers render and cancel requests 1, 2, 3 from page load", async () => {
    const { invokeCancelPreview, invokeRenderPreview } = await import("./commands");
    const request = { generation: 4 } as Parameters<typeof invokeRenderPreview>[0];
    await invokeRenderPreview(request);
    invokeCancelPreview(4);
    await invokeRenderPreview(request);
    expect(invoke.mock.calls.map(([name, args]) => [name, args.requestId])).toEqual([
      ["render_preview", 1],
      ["cancel_preview", 2],
      ["render_preview", 3],
    ]);
    expect(invoke.mock.calls[1][1]).toEqual({ generation: 4, requestId: 2 });
  });

  it("swallows a failed cancel", async () => {
    invoke.mockRejectedValue("处理状态异常，请重启软件");
    const { invokeCancelPreview } = await import("./commands");
    expect(() => invokeCancelPreview(1)).not.toThrow();
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
});
