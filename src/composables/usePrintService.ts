import { onScopeDispose, ref } from 'vue'
import { invoke } from '../bridge'
import { pollOutcome, type RecentJob } from '../lib/poll'
import { errorMessage, errorText } from '../lib/text'
import { sharedStore } from './store'
import type { ConfigStore } from './useConfig'
import type { LogsStore } from './useLogs'
import type { StatusLine } from './useStatusLine'

// The print service: the backend polls nothing by itself, so while the
// service runs the page asks it for jobs every 3000 ms.
function createPrintService(config: ConfigStore, logs: LogsStore, status: StatusLine) {
  const serviceActive = ref(false)
  const pollStatusMessage = ref('')
  const recentJobs = ref<RecentJob[]>([])
  let pollTimer: ReturnType<typeof setInterval> | null = null
  // One poll at a time: a tick that finds the last poll unanswered is skipped.
  let pollInFlight = false

  function clearPollTimer(): void {
    if (pollTimer !== null) {
      clearInterval(pollTimer)
      pollTimer = null
    }
  }

  async function pollOnce(): Promise<void> {
    if (pollInFlight) return
    pollInFlight = true
    try {
      const reply = await invoke('poll_print_jobs', config.credentials())
      const outcome = pollOutcome(reply, new Date().toLocaleTimeString())
      if (outcome.jobs.length > 0) recentJobs.value = [...outcome.jobs, ...recentJobs.value]
      pollStatusMessage.value = outcome.line
    } catch (error) {
      pollStatusMessage.value = '❌ Polling error: ' + errorMessage(error)
    } finally {
      pollInFlight = false
    }
  }

  async function reportPolling(active: boolean): Promise<void> {
    try {
      await invoke('set_polling_status', { isActive: active })
      await invoke('update_tray_status')
    } catch (error) {
      console.error('Reporting the polling state failed:', errorText(error))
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
    if (!(await config.saveConfig())) {
      status.statusMessage.value = '❌ Error saving configuration: ' + 'Failed to save configuration'
      pollStatusMessage.value = ''
      serviceActive.value = false
      try {
        await invoke('set_polling_status', { isActive: false })
      } catch (error) {
        console.error('Reporting the polling state failed:', errorText(error))
      }
      return
    }
    status.statusMessage.value = '✅ Configuration saved successfully!'
    pollStatusMessage.value = '🔄 Starting print service...'
    await runService()
  }

  async function autoStartService(): Promise<void> {
    status.statusMessage.value = '🔄 Starting print service...'
    if (!(await config.saveConfig())) {
      status.statusMessage.value = '❌ Error auto-starting service: ' + 'Failed to save configuration before auto-start'
      return
    }
    status.statusMessage.value = '✅ Print Service Active - Polling for print jobs every 3 seconds'
    pollStatusMessage.value = '🔄 Starting print service...'
    await runService()
  }

  async function stopService(): Promise<void> {
    clearPollTimer()
    serviceActive.value = false
    await reportPolling(false)
    pollStatusMessage.value = '⏹️ Print service stopped'
  }

  // Tearing the page down ends the polling without telling the backend.
  onScopeDispose(() => {
    clearPollTimer()
    serviceActive.value = false
  })

  return {
    serviceActive,
    pollStatusMessage,
    recentJobs,
    startService,
    autoStartService,
    stopService,
  }
}

export type PrintServiceStore = ReturnType<typeof createPrintService>

const store = sharedStore('print service', createPrintService)
export const providePrintService = store.provide
export const usePrintService = store.use
