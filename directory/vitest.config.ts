import { cloudflareTest } from "@cloudflare/vitest-pool-workers";
import { defineConfig } from "vitest/config";

// Stay offline: no usage reports from the wrangler code the pool loads.
process.env.WRANGLER_SEND_METRICS ??= "false";
process.env.CLOUDFLARE_TELEMETRY_DISABLED ??= "1";

// The suite runs inside workerd against the bundled module (dist/worker.js),
// the same file that is deployed.
export default defineConfig({
  plugins: [
    cloudflareTest({
      main: "./dist/worker.js",
      wrangler: { configPath: "./wrangler.jsonc" },
    }),
  ],
  test: {
    include: ["test/**/*.test.ts"],
    maxWorkers: 1,
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
