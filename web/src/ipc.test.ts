import { afterEach, describe, expect, it, vi } from "vitest";
import { invokeCommand } from "./ipc";

describe("invokeCommand", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("passes the name and an empty object when no arguments are given", async () => {
    const invoke = vi.fn().mockResolvedValue(null);
    vi.stubGlobal("window", { __VELTRANO_IPC__: { invoke } });
    await expect(invokeCommand("list_styles")).resolves.toBeNull();
    expect(invoke).toHaveBeenCalledWith("list_styles", {});
  });

  it("rejects with the command's message", async () => {
    const invoke = vi.fn().mockRejectedValue("请先生成预览");
    vi.stubGlobal("window", { __VELTRANO_IPC__: { invoke } });
    await expect(invokeCommand("preview_image", { revision: 1 })).rejects.toBe("请先生成预览");
    expect(invoke).toHaveBeenCalledWith("preview_image", { revision: 1 });
  });
});
