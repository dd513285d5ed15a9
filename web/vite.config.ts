// One module script and one stylesheet under /assets/, no code splitting: the
// shell embeds exactly what this build writes. The build folder may be moved
// into the native build tree through VELTRANO_PAGE_OUT. The maker's settings
// come from build-settings.json; the native build passes its own values for
// the version, owner and domain through the environment.
import { readFileSync } from "node:fs";
import vue from "@vitejs/plugin-vue";
import { defineConfig } from "vitest/config";

const buildSettings = JSON.parse(readFileSync(new URL("./build-settings.json", import.meta.url), "utf8"));
buildSettings.version = process.env.VELTRANO_VERSION ?? buildSettings.version;
buildSettings.copyrightOwner = process.env.VELTRANO_COPYRIGHT_OWNER ?? buildSettings.copyrightOwner;
buildSettings.webDomain = process.env.VELTRANO_WEB_DOMAIN ?? buildSettings.webDomain;

export default defineConfig({
  base: "/",
  plugins: [vue()],
  define: { __VELTRANO_BUILD__: JSON.stringify(buildSettings) },
  build: {
    outDir: process.env.VELTRANO_PAGE_OUT ?? "dist",
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith(".css")) ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
    // A test's time limit only catches a hang: on a loaded machine a test
    // that takes a second here may take several.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
