// Runs the page's browser tests with node's test runner. Builds dist/ first
// when it is missing, so the suite also runs on a fresh clone.
import { spawnSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { ROOT, DIST } from './harness.mjs'

if (!fs.existsSync(path.join(DIST, 'index.html'))) {
  const build = spawnSync('npm', ['run', 'build'], { cwd: ROOT, stdio: 'inherit' })
  if (build.status !== 0) process.exit(build.status ?? 1)
}

const here = path.join(ROOT, 'tests', 'page')
const only = process.argv.slice(2)
const files = fs
  .readdirSync(here)
  .filter((name) => name.endsWith('.test.mjs'))
  .filter((name) => only.length === 0 || only.some((word) => name.includes(word)))
  .map((name) => path.join(here, name))

// Each file starts its own Chromium; half the cores keeps them from starving.
const concurrency = Math.max(1, Math.min(files.length, Math.floor(os.availableParallelism() / 2)))
// A bound for a whole file; every wait inside a test has its own, shorter one.
const fileTimeoutMs = 300000
const result = spawnSync(
  process.execPath,
  ['--test', `--test-concurrency=${concurrency}`, `--test-timeout=${fileTimeoutMs}`, ...files],
  {
    cwd: ROOT,
    stdio: 'inherit',
  },
)
process.exit(result.status ?? 1)
