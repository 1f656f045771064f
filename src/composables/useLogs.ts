import { onScopeDispose, readonly, ref, shallowRef } from 'vue'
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

/** Whether two readings of the log show the same lines. */
export function sameLines(shown: readonly LogLine[], read: readonly LogLine[]): boolean {
  return shown.length === read.length && shown.every((line, index) => line.key === read[index].key)
}

// The backend's log as the page shows it: from the first start of the
// service on, refreshed every 2000 ms for the rest of the page's life. An
// idle counter's log rarely changes, and the window is mostly hidden: the
// panel is redrawn only when the lines changed, and not read while nobody can
// see it (it is read at once when the window shows again).
function createLogs() {
  const logsVisible = ref(false)
  const logLines = shallowRef<readonly LogLine[]>([])
  const logsFullScreen = ref(false)
  let logTimer: ReturnType<typeof setInterval> | null = null

  async function fetchLogs(): Promise<void> {
    if (document.visibilityState === 'hidden') return
    try {
      const lines = await invoke('get_latest_logs')
      if (!Array.isArray(lines)) return
      const read = keyedLines(lines.map((line) => (typeof line === 'string' ? line : JSON.stringify(line))))
      // Frozen, the lines pass the store's read-only view as they are: two
      // hundred proxies made at every redraw were most of the panel's script.
      if (!sameLines(logLines.value, read)) logLines.value = Object.freeze(read.map((line) => Object.freeze(line)))
    } catch (error) {
      console.error('Reading the log failed:', errorToText(error))
    }
  }

  function onVisibilityChange(): void {
    if (document.visibilityState === 'visible' && logTimer !== null) void fetchLogs()
  }
  document.addEventListener('visibilitychange', onVisibilityChange)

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
    document.removeEventListener('visibilitychange', onVisibilityChange)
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
