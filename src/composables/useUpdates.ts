import { onScopeDispose, ref } from 'vue'
import { invoke, listen } from '../bridge'
import { errorText } from '../lib/text'
import { UPDATE_BASE_URL, UPDATE_USERNAME } from '../lib/update'
import { sharedStore } from './store'

export interface UpdateDownload {
  url?: string
  filename?: string
  size?: unknown
  platform?: string
}

export interface UpdateResult {
  success?: boolean
  has_update?: boolean
  current_version?: string
  latest_version?: string
  release_date?: string
  download_info?: UpdateDownload | null
  error?: string
}

/** The release date in the web view's own date format. */
export function releaseDate(text: string | undefined): string {
  return new Date(text ?? '').toLocaleDateString()
}

// The update check's result, shared by the header's button, the banner, the
// dialog and the tray's menu item.
function createUpdates() {
  const updateResult = ref<UpdateResult | null>(null)
  const updateDialogOpen = ref(false)
  const checkingForUpdates = ref(false)
  let stopListening: (() => void) | null = null

  async function checkForUpdates(): Promise<void> {
    checkingForUpdates.value = true
    updateDialogOpen.value = true
    try {
      const reply = await invoke<UpdateResult>('check_for_updates', {
        username: UPDATE_USERNAME,
        baseUrl: UPDATE_BASE_URL,
      })
      if (reply?.success === true) updateResult.value = reply
      else updateResult.value = { error: typeof reply?.error === 'string' ? reply.error : String(reply?.error) }
    } catch (error) {
      const message =
        typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string'
          ? (error as { message: string }).message
          : ''
      updateResult.value = { error: message !== '' ? message : 'Failed to check for updates' }
    } finally {
      checkingForUpdates.value = false
    }
  }

  /** Start-up's check: only an update found leaves a trace (the banner). */
  async function silentUpdateCheck(): Promise<void> {
    try {
      const reply = await invoke<UpdateResult>('check_for_updates', { username: UPDATE_USERNAME })
      if (reply?.success === true && reply.has_update === true) updateResult.value = reply
    } catch (error) {
      console.error('The update check failed:', errorText(error))
    }
  }

  /** The tray's "Check for Updates" runs the same check as the button. */
  async function listenForTrayRequests(): Promise<void> {
    try {
      stopListening = await listen('check-for-updates', () => {
        void checkForUpdates()
      })
    } catch (error) {
      console.error('Subscribing to update requests failed:', errorText(error))
    }
  }

  onScopeDispose(() => stopListening?.())

  return { updateResult, updateDialogOpen, checkingForUpdates, checkForUpdates, silentUpdateCheck, listenForTrayRequests }
}

export type UpdatesStore = ReturnType<typeof createUpdates>

const store = sharedStore('updates', createUpdates)
export const provideUpdates = store.provide
export const useUpdates = store.use
