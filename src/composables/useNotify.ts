import { notify } from '../bridge'

// A desktop notification, or the page's own alert when none can be raised.
async function showNotification(title: string, body: string): Promise<void> {
  try {
    await notify(title, body)
  } catch {
    window.alert(`${title}: ${body}`)
  }
}

// Holds no state, so nothing needs providing.
export function useNotify() {
  return { showNotification }
}
