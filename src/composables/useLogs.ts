import { onScopeDispose, ref } from 'vue'
import { invoke } from '../bridge'
import { errorText } from '../lib/text'
import { sharedStore } from './store'

// The backend's log as the page shows it: from the first start of the
// service on, refreshed every 2000 ms for the rest of the page's life.
function createLogs() {
  const logsVisible = ref(false)
  const logLines = ref<string[]>([])
  let logTimer: ReturnType<typeof setInterval> | null = null

  async function fetchLogs(): Promise<void> {
    try {
      const lines = await invoke<unknown>('get_latest_logs')
      if (!Array.isArray(lines)) return
      logLines.value = lines.map((line) => (typeof line === 'string' ? line : JSON.stringify(line)))
    } catch (error) {
      console.error('Reading the log failed:', errorText(error))
    }
  }

  /** Shows the panel and fetches at once; a second start adds no second timer. */
  function startLogRefresh(): void {
    logsVisible.value = true
    if (logTimer === null) logTimer = setInterval(fetchLogs, 2000)
    void fetchLogs()
  }

  onScopeDispose(() => {
    if (logTimer !== null) clearInterval(logTimer)
  })

  return { logsVisible, logLines, startLogRefresh }
}

export type LogsStore = ReturnType<typeof createLogs>

const store = sharedStore('logs', createLogs)
export const provideLogs = store.provide
export const useLogs = store.use
