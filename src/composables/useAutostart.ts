import { ref } from 'vue'
import { invoke } from '../bridge'
import { errorText } from '../lib/text'
import { sharedStore } from './store'

// Launch at login as last reported: read once at start-up, then changed only
// by the header's switch.
function createAutostart() {
  const autostartEnabled = ref(false)

  async function readAutostart(): Promise<void> {
    try {
      const reply = await invoke<{ success?: boolean; enabled?: boolean }>('is_autostart_enabled')
      if (reply?.success === true) autostartEnabled.value = reply.enabled === true
    } catch (error) {
      console.error('Reading the launch-at-login state failed:', errorText(error))
    }
  }

  return { autostartEnabled, readAutostart }
}

export type AutostartStore = ReturnType<typeof createAutostart>

const store = sharedStore('launch at login', createAutostart)
export const provideAutostart = store.provide
export const useAutostart = store.use
