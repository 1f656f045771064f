import { describe, expect, it } from 'vitest'
import { failedJob, failureText } from './failures'
import { pollOutcome } from './poll'

const T = '10:00:03'

describe('pollOutcome lines', () => {
  it.each([
    [
      'summary with printed jobs',
      { status: 200, message: 'Processed 3 jobs: 2 successful, 1 failed, 0 skipped', successful_jobs: 2, processed_jobs: [] },
      `✅ Print completed! 2 job(s) processed - ${T}`,
    ],
    [
      'summary with nothing printed',
      { status: 200, message: 'Processed 1 jobs: 0 successful, 1 failed, 0 skipped', successful_jobs: 0, processed_jobs: [] },
      `✅ Polling active - Last check: ${T}`,
    ],
    ['empty job list', { status: 200, message: 'No jobs to process' }, `✅ Polling active - Last check: ${T}`],
    ['nothing pending', { status: 204, message: 'No jobs pending' }, `⏳ No jobs pending - Last check: ${T}`],
    ['unauthorized', { status: 401, body: 'Unauthorized' }, `❌ Poll error (401) - Last check: ${T}`],
    ['no status', {}, `❌ Poll error (undefined) - Last check: ${T}`],
  ])('%s', (_name, reply, line) => {
    expect(pollOutcome(reply, T).line).toBe(line)
  })
})

describe('pollOutcome jobs', () => {
  it('offers done, failed and unmapped jobs, newest (last in the reply) first, and leaves out other skipped ones', () => {
    const reply = {
      status: 200,
      message: 'Processed 5 jobs: 2 successful, 1 failed, 2 skipped',
      successful_jobs: 2,
      processed_jobs: [
        { job_id: 1, status: 'skipped', reason: 'No payload in job' },
        { job_id: 2, status: 'done', payload: 'first', printer_name: 'POS80', payload_length: 5 },
        { job_id: 3, status: 'failed', payload: 'second', printer_name: 'POS80', error: 'PATH_ERROR:No path.\nCheck it' },
        {
          job_id: 5,
          status: 'skipped',
          payload: 'soup',
          reason: 'Empty mapping for API printer: Main kitchen',
          server_printer: 'Main kitchen',
        },
        { job_id: 4, status: 'done', payload: '', printer_name: '' },
      ],
    }
    const jobs = pollOutcome(reply, T).jobs
    // The key's form is the list's own business: printed jobs have none, failed ones each their own.
    // Every entry names its order, printed or failed.
    const keyed = expect.stringMatching(/./)
    expect(jobs).toEqual([
      {
        order: '4',
        content: 'Print job content',
        printer_name: 'Unknown Printer',
        timestamp: T,
        failed: false,
        error: '',
        failureKey: '',
      },
      {
        order: '5',
        content: 'soup',
        printer_name: 'Main kitchen',
        timestamp: T,
        failed: true,
        error: 'Empty mapping for API printer: Main kitchen',
        failureKey: keyed,
      },
      {
        order: '3',
        content: 'second',
        printer_name: 'POS80',
        timestamp: T,
        failed: true,
        error: 'No path.\nCheck it',
        failureKey: keyed,
      },
      { order: '2', content: 'first', printer_name: 'POS80', timestamp: T, failed: false, error: '', failureKey: '' },
    ])
    expect(jobs[1].failureKey).not.toBe(jobs[2].failureKey)
  })

  it('offers the failed orders also when no job printed', () => {
    const reply = {
      status: 200,
      message: 'Processed 1 jobs: 0 successful, 1 failed, 0 skipped',
      successful_jobs: 0,
      processed_jobs: [{ job_id: 'a-1', status: 'failed', payload: 'x', printer_name: 'P', error: 'e' }],
    }
    expect(pollOutcome(reply, T).jobs.map((job) => [job.order, job.content, job.error, job.failed])).toEqual([
      ['a-1', 'x', 'e', true],
    ])
  })

  it('names a held-back order\'s kitchen as the mapping table does, and keeps its key when the table changes', () => {
    const reply = {
      status: 200,
      message: 'Processed 2 jobs: 0 successful, 1 failed, 1 skipped',
      successful_jobs: 0,
      processed_jobs: [
        { job_id: 7001, status: 'skipped', reason: 'Empty mapping for API printer: Terrace', server_printer: 'Terrace' },
        { job_id: 7002, status: 'failed', printer_name: 'Kitchen', error: "Printer 'Kitchen' is not available" },
      ],
    }
    const table = new Map([['Terrace', 'Terrace grill'], ['Kitchen', 'Hot line']])
    const named = pollOutcome(reply, T, (name) => table.get(name) ?? name)
    expect(named.failures.map(({ order, printer }) => [order, printer])).toEqual([
      ['7002', 'Kitchen'],
      ['7001', 'Terrace grill'],
    ])
    expect(named.jobs.map(({ order, printer_name }) => [order, printer_name])).toEqual([
      ['7002', 'Kitchen'],
      ['7001', 'Terrace grill'],
    ])
    const before = pollOutcome(reply, T)
    expect(before.failures[1].printer).toBe('Terrace')
    expect(named.failures.map((failure) => failure.key)).toEqual(before.failures.map((failure) => failure.key))
  })
})

describe('pollOutcome failures', () => {
  const failed = (printer: string, error: string) => ({ status: 'failed', payload: 'x', printer_name: printer, error })
  const summary = (successful: number, jobs: unknown[]) => ({
    status: 200,
    message: `Processed ${jobs.length} jobs: ${successful} successful`,
    successful_jobs: successful,
    processed_jobs: jobs,
  })
  const shown = (outcome: ReturnType<typeof pollOutcome>) =>
    outcome.failures.map(({ order, printer, error, marker }) => ({ order, printer, error, marker }))

  it.each([
    ['no failure', summary(1, [{ status: 'done' }]), [], true, `✅ Print completed! 1 job(s) processed - ${T}`],
    [
      'failures only, newest first',
      summary(0, [failed('A', 'one'), { status: 'skipped' }, { ...failed('', ''), job_id: 12 }]),
      [
        { order: '12', printer: 'Unknown Printer', error: 'Print failed', marker: '' },
        { order: '', printer: 'A', error: 'one', marker: '' },
      ],
      false,
      `✅ Polling active - Last check: ${T}`,
    ],
    [
      'a marker at the start names the line and leaves its explanation',
      summary(1, [{ status: 'done' }, failed('K', 'ACCESS_ERROR:Denied.\nAsk for rights')]),
      [{ order: '', printer: 'K', error: 'Denied.\nAsk for rights', marker: 'ACCESS_ERROR' }],
      true,
      `❌ ACCESS_ERROR - ${T}`,
    ],
    [
      'a marker later in the text is text',
      summary(0, [failed('K', 'lp: SHARING_ERROR: not here')]),
      [{ order: '', printer: 'K', error: 'lp: SHARING_ERROR: not here', marker: '' }],
      false,
      `✅ Polling active - Last check: ${T}`,
    ],
    [
      'orders held back for want of a mapping name their kitchen',
      summary(0, [
        { job_id: 7, status: 'skipped', payload: 'a', reason: 'Empty mapping for API printer: Bar', server_printer: 'Bar' },
        { job_id: 8, status: 'skipped', reason: 'Empty mapping for API printer: Terrace' },
        { job_id: 9, status: 'skipped', payload: 'c', reason: 'No printer mappings configured', server_printer: 'Grill' },
        { job_id: 10, status: 'skipped', reason: 'No printer name in job' },
      ]),
      [
        { order: '9', printer: 'Grill', error: 'No printer mappings configured', marker: '' },
        { order: '8', printer: 'Terrace', error: 'Empty mapping for API printer: Terrace', marker: '' },
        { order: '7', printer: 'Bar', error: 'Empty mapping for API printer: Bar', marker: '' },
      ],
      false,
      `✅ Polling active - Last check: ${T}`,
    ],
    ['nothing pending', { status: 204 }, [], false, `⏳ No jobs pending - Last check: ${T}`],
  ])('%s', (_name, reply, failures, printed, line) => {
    const outcome = pollOutcome(reply, T)
    expect([shown(outcome), outcome.printed, outcome.line]).toEqual([failures, printed, line])
  })
})

describe('failure keys', () => {
  // Keys as two polls, seconds apart, give them: each reply is a fresh object,
  // with the order among others in another place.
  const keysOf = (time: string, ...results: Record<string, unknown>[]) =>
    pollOutcome({ status: 200, message: 'Processed', successful_jobs: 0, processed_jobs: results }, time).failures.map(
      (failure) => failure.key,
    )
  const order = (id: unknown, error: string, payload = 'x') => ({
    job_id: id,
    status: 'failed',
    printer_name: 'P',
    error,
    payload,
  })
  const unmapped = (id: number, kitchen: string) => ({
    job_id: id,
    status: 'skipped',
    reason: 'Empty mapping for API printer: ' + kitchen,
    server_printer: kitchen,
  })

  it.each([
    ['the same order failing the same way', [order(1, 'e')], [order(2, 'other'), order(1, 'e')], true],
    ['an order held back again for its kitchen', [unmapped(7, 'Bar')], [unmapped(7, 'Bar')], true],
    ['another order', [order(1, 'e')], [order(2, 'e')], false],
    ['the same order failing another way', [order(1, 'e')], [order(1, 'f')], false],
    ['an id given as a number or as its text', [order(1, 'e')], [order('1', 'e')], true],
    ['orders without an id that carried other tickets', [order(null, 'e', 'a')], [order(null, 'e', 'b')], false],
    ['an order held back for another kitchen', [unmapped(7, 'Bar')], [unmapped(7, 'Grill')], false],
  ])('%s', (_name, first, second, same) => {
    const [key] = keysOf('10:00:00', ...first)
    const keys = keysOf('10:00:03', ...second)
    expect(keys.includes(key)).toBe(same)
  })
})

describe('failureText', () => {
  it('names the order beside its printer, newest first', () => {
    const jobs = [
      failedJob({ job_id: 42, status: 'failed', printer_name: 'Kitchen', error: 'Paper out' }),
      failedJob({ status: 'failed', printer_name: 'Bar', error: 'x' }),
    ]
    expect(failureText(jobs)).toBe('Order 42 · Printer: Kitchen\nPaper out\n\nPrinter: Bar\nx')
  })
})

describe('pollOutcome journal notice', () => {
  const message =
    '⚠️ The job journal /home/a/.config/mirevale-printer/job-journal.db belongs to root, and a cannot write it: it is only read, ' +
    'its entries still keep their orders from printing twice, and this run remembers its own jobs in memory. ' +
    'To give it back: sudo chown a /home/a/.config/mirevale-printer/job-journal.db'
  const owner = { message, owner: 'root', path: '/home/a/.config/mirevale-printer/job-journal.db' }
  const summary = { status: 200, message: 'Processed 1 jobs: 1 successful, 0 failed, 0 skipped', successful_jobs: 1, processed_jobs: [] }

  // Any form of reply may name it; the key is the file and its owner, not the words.
  it.each([
    ['summary', summary],
    ['empty job list', { status: 200, message: 'No jobs to process' }],
    ['nothing pending', { status: 204, message: 'No jobs pending' }],
    ['server error', { status: 500, body: 'oops' }],
  ])('%s: the log line as it is, keyed by path and owner', (_name, reply) => {
    const outcome = pollOutcome({ ...reply, journal_owner: owner }, T)
    expect(outcome.journal).toEqual({ text: message, key: JSON.stringify([owner.path, 'root']) })
    // The rest of the reply is read as before.
    expect(outcome.line).toBe(pollOutcome(reply, T).line)
    expect(pollOutcome(reply, T).journal).toBeNull()
  })

  it.each([
    ['another owner, another key', { ...owner, owner: 'alice', message: 'x' }, JSON.stringify([owner.path, 'alice'])],
    ['no message: nothing to show', { owner: 'root', path: owner.path }, null],
    ['not an object', 'root', null],
    ['null', null, null],
  ])('%s', (_name, notice, key) => {
    const journal = pollOutcome({ status: 204, journal_owner: notice }, T).journal
    expect(journal === null ? null : journal.key).toBe(key)
  })
})
