import { cloudflareTest } from "@cloudflare/vitest-pool-workers";
import { defineConfig } from "vitest/config";

// Stay offline: no usage reports from the wrangler code the pool loads.
process.env.WRANGLER_SEND_METRICS ??= "false";
process.env.CLOUDFLARE_TELEMETRY_DISABLED ??= "1";

/** The development time scale of the suite: the relay's 60 minutes last 3.6 seconds. */
export const TEST_TIME_SCALE = "0.001";

// The suite runs inside workerd against the bundled module (dist/worker.js),
// the same file the application deploys. The Discord stand-in
// (test/discord-standin.mjs) is started by the global setup, which provides
// its address; the hub reaches it through DISCORD_API_BASE.
export default defineConfig({
  plugins: [
    cloudflareTest(({ inject }) => ({
      main: "./dist/worker.js",
      wrangler: { configPath: "./wrangler.jsonc" },
      miniflare: {
        bindings: {
          SYNC_TOKEN: "test-token-7Q2",
          DISCORD_API_BASE: inject("discordBase"),
          DEV_TIME_SCALE: TEST_TIME_SCALE,
        },
      },
    })),
  ],
  test: {
    include: ["test/**/*.test.ts"],
    globalSetup: ["./test/standin-setup.ts"],
    maxWorkers: 1,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
