import { readonly, ref } from 'vue'
import { sharedStore } from './store'

// The green line under the service buttons. Start-up, the service, the
// launch-at-login switch and the update download all write it, each through
// `showStatus`; the last writer's text shows.
function createStatusLine() {
  const statusMessage = ref('')

  function showStatus(text: string): void {
    statusMessage.value = text
  }

  return { statusMessage: readonly(statusMessage), showStatus }
}

export type StatusLine = ReturnType<typeof createStatusLine>

const store = sharedStore('status line', createStatusLine)
export const provideStatusLine = store.provide
export const useStatusLine = store.use
