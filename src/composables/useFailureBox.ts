import { computed, ref } from 'vue'
import { invoke } from '../bridge'
import {
  failureText,
  troubleshootingText,
  TROUBLESHOOTING_FAILED,
  type FailedJob,
  type JournalNotice,
} from '../lib/failures'
import { errorToText } from '../lib/text'
import { sharedStore } from './store'

/** A set that forgets its oldest entries beyond `limit`, for the keys of failed orders. */
export class RecentKeys {
  private readonly keys = new Set<string>()
  constructor(private readonly limit = 1000) {}
  has(key: string): boolean {
    return this.keys.has(key)
  }
  add(key: string): void {
    this.keys.delete(key)
    this.keys.add(key)
    if (this.keys.size > this.limit) this.keys.delete(this.keys.values().next().value as string)
  }
}

// The red box under the banners. Unattended, a failed order must stay in
// sight until someone has seen it; once someone has closed it, it must not
// come back at every poll: an order the service hands out again fails again
// the same way (a printer that is gone, a kitchen with no printer), and a box
// that reopens every 3 s can be neither read nor dismissed. So closing
// acknowledges the orders it showed, and only something new (another order,
// or the same order failing another way) opens it again. "Get Help"'s report
// stays until it is closed or something new fails.
//
// A journal of another user's (left by a run under sudo) is said above the
// failures, in the program's own words, from the first reply that names it;
// closing the box acknowledges it for that file and owner, until a reply no
// longer names it (given back), so that a file taken again is said again.
function createFailureBox() {
  // The failures, or the report about them.
  const failuresText = ref('')
  const journalText = ref('')
  // The journal notice the box shows, and the one closed.
  let journalShown: string | null = null
  let journalAcknowledged: string | null = null
  const boxText = computed(() => [journalText.value, failuresText.value].filter((text) => text !== '').join('\n\n'))
  // "Get Help" asks about a failed job's printer: not about a journal.
  const canHelp = computed(() => failuresText.value !== '')
  // What the box shows: the failures of a reply, or the report about them.
  let showing: 'nothing' | 'failures' | 'report' = 'nothing'
  // The failures the box shows (or the report answers for), newest first.
  let boxJobs: readonly FailedJob[] = []
  // Closed by the person: not shown again.
  const acknowledged = new RecentKeys()
  // Ever shown in the box: only others replace a report.
  const shown = new RecentKeys()
  // Counts every change of the box, so that a late report does not cover newer failures.
  let change = 0

  function show(jobs: readonly FailedJob[]): void {
    const text = failureText(jobs)
    boxJobs = jobs
    for (const job of jobs) shown.add(job.key)
    if (showing === 'failures' && failuresText.value === text) return
    failuresText.value = text
    showing = 'failures'
    change++
  }

  function clear(): void {
    failuresText.value = ''
    boxJobs = []
    showing = 'nothing'
    change++
  }

  function handleJournal(journal: JournalNotice | null): void {
    if (journal === null) {
      journalShown = null
      journalAcknowledged = null
      journalText.value = ''
      return
    }
    if (journal.key === journalAcknowledged) return
    journalShown = journal.key
    journalText.value = journal.text
  }

  /**
   * One poll reply's failed orders (newest first), whether it printed a job
   * (a print empties a box of failures, unless the reply brings some), and
   * its notice about another user's journal.
   */
  function handleReply(jobs: readonly FailedJob[], printed: boolean, journal: JournalNotice | null = null): void {
    handleJournal(journal)
    const open = jobs.filter((job) => !acknowledged.has(job.key))
    if (showing === 'report') {
      if (open.some((job) => !shown.has(job.key))) show(open)
      return
    }
    if (open.length > 0) show(open)
    else if (printed && showing === 'failures') clear()
  }

  function closeFailures(): void {
    for (const job of boxJobs) acknowledged.add(job.key)
    if (journalShown !== null) journalAcknowledged = journalShown
    journalShown = null
    journalText.value = ''
    clear()
  }

  async function getHelp(): Promise<void> {
    const askedAt = change
    const printerName = boxJobs.length > 0 ? boxJobs[0].printer : ''
    let text: string
    try {
      text = troubleshootingText(await invoke('get_printer_troubleshooting_info', { printerName }))
    } catch (error) {
      console.error('The troubleshooting report failed:', errorToText(error))
      text = TROUBLESHOOTING_FAILED
    }
    if (askedAt !== change) return
    failuresText.value = text
    showing = 'report'
    change++
  }

  return { boxText, canHelp, handleReply, closeFailures, getHelp }
}

export type FailureBoxStore = ReturnType<typeof createFailureBox>

const store = sharedStore('error box', createFailureBox)
export const provideFailureBox = store.provide
export const useFailureBox = store.use
