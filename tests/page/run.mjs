// Runs the page's browser tests with node's test runner. Builds dist/ first
// when it is missing, so the suite also runs on a fresh clone.
import { spawnSync } from 'node:child_process'
import fs from 'node:fs'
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

const result = spawnSync(process.execPath, ['--test', '--test-concurrency=3', '--test-timeout=60000', ...files], {
  cwd: ROOT,
  stdio: 'inherit',
})
process.exit(result.status ?? 1)
