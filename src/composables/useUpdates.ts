import { onScopeDispose, readonly, ref } from 'vue'
import { invoke, listen } from '../bridge'
import { errorToText } from '../lib/text'
import { UPDATE_BASE_URL, UPDATE_USERNAME, type UpdateCheckReply } from '../lib/update'
import { sharedStore } from './store'
import type { StatusLine } from './useStatusLine'

// The update check's result, shared by the header's button, the banner, the
// dialog and the tray's menu item, with the download it offers.
function createUpdates(status: StatusLine) {
  const updateResult = ref<UpdateCheckReply | null>(null)
  const updateDialogOpen = ref(false)
  const checkingForUpdates = ref(false)
  const downloadingUpdate = ref(false)
  let stopListening: (() => void) | null = null

  async function checkForUpdates(): Promise<void> {
    checkingForUpdates.value = true
    updateDialogOpen.value = true
    try {
      const reply = await invoke('check_for_updates', { username: UPDATE_USERNAME, baseUrl: UPDATE_BASE_URL })
      if (reply?.success === true) updateResult.value = reply
      else updateResult.value = { error: typeof reply?.error === 'string' ? reply.error : String(reply?.error) }
    } catch (error) {
      updateResult.value = { error: errorToText(error, { fixed: 'Failed to check for updates' }) }
    } finally {
      checkingForUpdates.value = false
    }
  }

  /** Start-up's check: only an update found leaves a trace (the banner). */
  async function silentUpdateCheck(): Promise<void> {
    try {
      const reply = await invoke('check_for_updates', { username: UPDATE_USERNAME })
      if (reply?.success === true && reply.has_update === true) updateResult.value = reply
    } catch (error) {
      console.error('The update check failed:', errorToText(error))
    }
  }

  /** The tray's "Check for Updates" runs the same check as the button. */
  async function listenForTrayRequests(): Promise<void> {
    try {
      stopListening = await listen('check-for-updates', () => {
        void checkForUpdates()
      })
    } catch (error) {
      console.error('Subscribing to update requests failed:', errorToText(error))
    }
  }

  /** "View Details": the dialog on the result at hand, without a new check. */
  function openDialog(): void {
    updateDialogOpen.value = true
  }

  /** The banner's close icon: hidden until the next check. */
  function dismissResult(): void {
    updateResult.value = null
  }

  /** The dialog's close icon and "Later". */
  function closeDialog(): void {
    updateDialogOpen.value = false
    updateResult.value = null
  }

  // The page installs nothing: it saves the file and opens the downloads folder.
  async function downloadUpdate(): Promise<void> {
    const result = updateResult.value
    const info = result?.download_info
    if (!result || !info) {
      console.warn('No update file is offered for this platform')
      return
    }
    downloadingUpdate.value = true
    try {
      // Sent as the update record gives them: the backend refuses a record without them.
      const reply = await invoke('download_update', {
        downloadUrl: info.url as string,
        filename: info.filename as string,
      })
      if (reply?.success === true) {
        await invoke('open_downloads_folder')
        status.showStatus('✅ Update downloaded successfully! File saved to Downloads folder.')
        updateDialogOpen.value = false
        updateResult.value = null
      } else {
        status.showStatus('❌ Download failed: ' + String(reply?.error))
      }
    } catch (error) {
      status.showStatus('❌ Download error: ' + errorToText(error))
    } finally {
      downloadingUpdate.value = false
    }
  }

  onScopeDispose(() => stopListening?.())

  return {
    updateResult: readonly(updateResult),
    updateDialogOpen: readonly(updateDialogOpen),
    checkingForUpdates: readonly(checkingForUpdates),
    downloadingUpdate: readonly(downloadingUpdate),
    checkForUpdates,
    silentUpdateCheck,
    listenForTrayRequests,
    openDialog,
    dismissResult,
    closeDialog,
    downloadUpdate,
  }
}

export type UpdatesStore = ReturnType<typeof createUpdates>

const store = sharedStore('updates', createUpdates)
export const provideUpdates = store.provide
export const useUpdates = store.use
