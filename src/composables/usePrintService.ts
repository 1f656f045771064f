import { onScopeDispose, readonly, ref } from 'vue'
import { invoke } from '../bridge'
import { pollOutcome, type RecentJob } from '../lib/poll'
import { errorToText } from '../lib/text'
import { sharedStore } from './store'
import type { ConfigStore } from './useConfig'
import { RecentKeys, type FailureBoxStore } from './useFailureBox'
import type { LogsStore } from './useLogs'
import type { StatusLine } from './useStatusLine'

export interface RecentEntry extends RecentJob {
  /** Given once, when the entry is added: the list's key. */
  id: number
}

/** A failed save's cause after its fixed text, so that the line says why. */
function withCause(cause: string): string {
  return cause !== '' ? ': ' + cause : ''
}

// The print service: the backend polls nothing by itself, so while the
// service runs the page asks it for jobs every 3000 ms.
function createPrintService(config: ConfigStore, logs: LogsStore, status: StatusLine, failures: FailureBoxStore) {
  const serviceActive = ref(false)
  const pollStatusMessage = ref('')
  const recentJobs = ref<RecentEntry[]>([])
  let nextEntryId = 1
  // Failed orders already in the list: an order that fails again the same way
  // at the next poll is listed once.
  const listed = new RecentKeys()
  let pollTimer: ReturnType<typeof setInterval> | null = null
  // One poll at a time: a tick that finds the last poll unanswered is skipped.
  let pollInFlight = false
  // The poll line of a poll answered while the window was hidden: its time
  // changes at every poll, and nobody can read it until the window shows.
  let hiddenLine: string | null = null
  // The mapping table's names for the service's printers, for orders held back for want of a mapping.
  let kitchenNames = new Map<string, string>()

  function clearPollTimer(): void {
    if (pollTimer !== null) {
      clearInterval(pollTimer)
      pollTimer = null
    }
  }

  function showPollLine(line: string): void {
    if (document.visibilityState === 'hidden') {
      hiddenLine = line
      return
    }
    hiddenLine = null
    pollStatusMessage.value = line
  }

  function onVisibilityChange(): void {
    if (document.visibilityState !== 'visible' || hiddenLine === null) return
    // Only while the service still runs: a stop meanwhile has its own line.
    if (serviceActive.value) pollStatusMessage.value = hiddenLine
    hiddenLine = null
  }
  document.addEventListener('visibilitychange', onVisibilityChange)

  async function pollOnce(): Promise<void> {
    if (pollInFlight) return
    pollInFlight = true
    try {
      const reply = await invoke('poll_print_jobs', config.credentials())
      const outcome = pollOutcome(reply, new Date().toLocaleTimeString(), (name) => kitchenNames.get(name) ?? name)
      const fresh = outcome.jobs.filter((job) => job.failureKey === '' || !listed.has(job.failureKey))
      for (const job of fresh) if (job.failureKey !== '') listed.add(job.failureKey)
      if (fresh.length > 0) {
        const entries = fresh.map((job) => ({ ...job, id: nextEntryId++ }))
        // An order that failed and then printed (a stopped queue started
        // again) has one entry: its failures turn into the print, which is
        // listed where the newest entries are.
        const printed = new Set(entries.filter((entry) => !entry.failed && entry.order !== '').map((entry) => entry.order))
        const older = recentJobs.value.filter((entry) => !(entry.failed && printed.has(entry.order)))
        recentJobs.value = [...entries, ...older]
      }
      failures.handleReply(outcome.failures, outcome.printed, outcome.journal)
      showPollLine(outcome.line)
    } catch (error) {
      showPollLine('❌ Polling error: ' + errorToText(error, 'json'))
    } finally {
      pollInFlight = false
    }
  }

  async function reportPolling(active: boolean): Promise<void> {
    try {
      await invoke('set_polling_status', { isActive: active })
      await invoke('update_tray_status')
    } catch (error) {
      console.error('Reporting the polling state failed:', errorToText(error))
    }
  }

  async function runService(): Promise<void> {
    logs.startLogRefresh()
    clearPollTimer()
    serviceActive.value = true
    await reportPolling(true)
    // A stop while the state was being reported wins.
    if (!serviceActive.value) return
    clearPollTimer()
    pollTimer = setInterval(pollOnce, 3000)
  }

  async function startService(): Promise<void> {
    if (!config.checkFields()) return
    const save = await config.saveConfig({ mayPrompt: true })
    if (!save.saved) {
      status.showStatus('❌ Error saving configuration: ' + 'Failed to save configuration' + withCause(save.cause))
      pollStatusMessage.value = ''
      serviceActive.value = false
      try {
        await invoke('set_polling_status', { isActive: false })
      } catch (error) {
        console.error('Reporting the polling state failed:', errorToText(error))
      }
      return
    }
    status.showStatus('✅ Configuration saved successfully!')
    pollStatusMessage.value = '🔄 Starting print service...'
    await runService()
  }

  async function autoStartService(): Promise<void> {
    status.showStatus('🔄 Starting print service...')
    const save = await config.saveConfig()
    if (!save.saved) {
      status.showStatus(
        '❌ Error auto-starting service: ' + 'Failed to save configuration before auto-start' + withCause(save.cause),
      )
      return
    }
    status.showStatus('✅ Print Service Active - Polling for print jobs every 3 seconds')
    pollStatusMessage.value = '🔄 Starting print service...'
    await runService()
  }

  async function minimizeToTray(): Promise<void> {
    try {
      await invoke('minimize_to_tray')
    } catch (error) {
      console.error('Minimizing to the tray failed:', errorToText(error))
    }
  }

  /** The mapping table's kitchens, by the service's printer name. */
  function nameKitchens(names: ReadonlyMap<string, string>): void {
    kitchenNames = new Map(names)
  }

  function clearRecentJobs(): void {
    recentJobs.value = []
  }

  async function stopService(): Promise<void> {
    clearPollTimer()
    hiddenLine = null
    serviceActive.value = false
    await reportPolling(false)
    pollStatusMessage.value = '⏹️ Print service stopped'
  }

  // Tearing the page down ends the polling without telling the backend.
  onScopeDispose(() => {
    clearPollTimer()
    serviceActive.value = false
    document.removeEventListener('visibilitychange', onVisibilityChange)
  })

  return {
    serviceActive: readonly(serviceActive),
    pollStatusMessage: readonly(pollStatusMessage),
    recentJobs: readonly(recentJobs),
    startService,
    autoStartService,
    stopService,
    minimizeToTray,
    clearRecentJobs,
    nameKitchens,
  }
}

export type PrintServiceStore = ReturnType<typeof createPrintService>

const store = sharedStore('print service', createPrintService)
export const providePrintService = store.provide
export const usePrintService = store.use
