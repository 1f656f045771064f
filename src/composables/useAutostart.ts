import { readonly, ref } from 'vue'
import { invoke } from '../bridge'
import { errorToText } from '../lib/text'
import { sharedStore } from './store'
import type { StatusLine } from './useStatusLine'

// Launch at login as last reported: read once at start-up, then changed only
// by the header's switch.
function createAutostart(status: StatusLine) {
  const autostartEnabled = ref(false)
  const autostartBusy = ref(false)

  async function readAutostart(): Promise<void> {
    try {
      const reply = await invoke('is_autostart_enabled')
      if (reply?.success === true) autostartEnabled.value = reply.enabled === true
    } catch (error) {
      console.error('Reading the launch-at-login state failed:', errorToText(error))
    }
  }

  async function toggleAutostart(): Promise<void> {
    autostartBusy.value = true
    try {
      if (autostartEnabled.value) {
        const reply = await invoke('disable_autostart')
        if (reply?.success === true) {
          autostartEnabled.value = false
          status.showStatus('✅ Autostart disabled successfully')
        } else {
          status.showStatus('❌ Failed to disable autostart')
        }
      } else {
        const reply = await invoke('enable_autostart')
        if (reply?.success === true) {
          autostartEnabled.value = true
          status.showStatus('✅ Autostart enabled successfully')
        } else {
          status.showStatus('❌ Failed to enable autostart')
        }
      }
    } catch (error) {
      status.showStatus('❌ Autostart error: ' + errorToText(error))
    } finally {
      autostartBusy.value = false
    }
  }

  return {
    autostartEnabled: readonly(autostartEnabled),
    autostartBusy: readonly(autostartBusy),
    readAutostart,
    toggleAutostart,
  }
}

export type AutostartStore = ReturnType<typeof createAutostart>

const store = sharedStore('launch at login', createAutostart)
export const provideAutostart = store.provide
export const useAutostart = store.use
