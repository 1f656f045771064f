import { onScopeDispose, readonly, ref } from 'vue'
import { invoke } from '../bridge'
import { errorToText } from '../lib/text'
import { sharedStore } from './store'

export interface LogLine {
  /** The line's text and how many equal lines came before it: stable while the log slides on. */
  key: string
  text: string
}

/** Keys that stay with a line when older lines drop off the front of the log. */
export function keyedLines(lines: string[]): LogLine[] {
  const seen = new Map<string, number>()
  return lines.map((text) => {
    const count = seen.get(text) ?? 0
    seen.set(text, count + 1)
    return { key: `${count}:${text}`, text }
  })
}

// The backend's log as the page shows it: from the first start of the
// service on, refreshed every 2000 ms for the rest of the page's life.
function createLogs() {
  const logsVisible = ref(false)
  const logLines = ref<LogLine[]>([])
  const logsFullScreen = ref(false)
  let logTimer: ReturnType<typeof setInterval> | null = null

  async function fetchLogs(): Promise<void> {
    try {
      const lines = await invoke('get_latest_logs')
      if (!Array.isArray(lines)) return
      logLines.value = keyedLines(lines.map((line) => (typeof line === 'string' ? line : JSON.stringify(line))))
    } catch (error) {
      console.error('Reading the log failed:', errorToText(error))
    }
  }

  /** Shows the panel and fetches at once; a second start adds no second timer. */
  function startLogRefresh(): void {
    logsVisible.value = true
    if (logTimer === null) logTimer = setInterval(fetchLogs, 2000)
    void fetchLogs()
  }

  function toggleFullScreen(): void {
    logsFullScreen.value = !logsFullScreen.value
  }

  onScopeDispose(() => {
    if (logTimer !== null) clearInterval(logTimer)
  })

  return {
    logsVisible: readonly(logsVisible),
    logLines: readonly(logLines),
    logsFullScreen: readonly(logsFullScreen),
    startLogRefresh,
    toggleFullScreen,
  }
}

export type LogsStore = ReturnType<typeof createLogs>

const store = sharedStore('logs', createLogs)
export const provideLogs = store.provide
export const useLogs = store.use
