import { readonly, ref } from 'vue'
import { invoke } from '../bridge'
import { failureText, troubleshootingText, TROUBLESHOOTING_FAILED, type FailedJob } from '../lib/failures'
import { errorToText } from '../lib/text'
import { sharedStore } from './store'

// The red box under the banners. Unattended, a failed order must stay in
// sight until someone has seen it: every poll reply with failed jobs opens it,
// and only the close button or a later printed job empties it.
function createFailureBox() {
  const boxText = ref('')
  // The printer of the newest failed job, the one "Get Help" asks about.
  let helpPrinter = ''
  // Counts every change of the box, so that a late report does not cover newer failures.
  let change = 0

  function showFailures(jobs: readonly FailedJob[]): void {
    if (jobs.length === 0) return
    boxText.value = failureText(jobs)
    helpPrinter = jobs[0].printer
    change++
  }

  function closeFailures(): void {
    boxText.value = ''
    helpPrinter = ''
    change++
  }

  async function getHelp(): Promise<void> {
    const askedAt = change
    let text: string
    try {
      text = troubleshootingText(await invoke('get_printer_troubleshooting_info', { printerName: helpPrinter }))
    } catch (error) {
      console.error('The troubleshooting report failed:', errorToText(error))
      text = TROUBLESHOOTING_FAILED
    }
    if (askedAt !== change) return
    boxText.value = text
  }

  return { boxText: readonly(boxText), showFailures, closeFailures, getHelp }
}

export type FailureBoxStore = ReturnType<typeof createFailureBox>

const store = sharedStore('error box', createFailureBox)
export const provideFailureBox = store.provide
export const useFailureBox = store.use
