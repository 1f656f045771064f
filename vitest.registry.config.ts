import { defineConfig } from 'vitest/config'

// The comparison of the page's commands with the backend's registry; it needs
// the built dump program, so CTest runs it (tests/CMakeLists.txt), not `vitest run`.
export default defineConfig({
  test: {
    include: ['tests/page/registry/*.test.ts'],
    environment: 'node',
  },
})
