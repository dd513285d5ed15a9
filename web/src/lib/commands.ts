// The native commands the page uses beyond the plain client: the page-wide
// request counter shared by render and cancel requests, and the message of a
// failure as the page shows it.
import { invokeCommand } from "../ipc";
import type { PreviewRecord, RenderRequest } from "./types";

export { invokeCommand };

let requestCounter = 0;

// Every render and cancel request takes a fresh id, so the backend can tell
// that a newer request superseded a running render.
export function nextRequestId(): number {
  requestCounter += 1;
  return requestCounter;
}

export function invokeRenderPreview(request: RenderRequest): Promise<PreviewRecord> {
  return invokeCommand<PreviewRecord>("render_preview", { ...request, requestId: nextRequestId() });
}

// Nobody waits for a cancel: it only speeds up the end of superseded work.
export function invokeCancelPreview(generation: number): void {
  try {
    invokeCommand("cancel_preview", { generation, requestId: nextRequestId() }).catch(() => undefined);
  } catch {
    // The bridge itself failed; a lost cancel changes no outcome.
  }
}

export function failureText(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}
