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
    expect(pollOutcome(reply, T).jobs).toEqual([
      { content: 'Print job content', printer_name: 'Unknown Printer', timestamp: T, failed: false, error: '', failureKey: '' },
      {
        content: 'soup',
        printer_name: 'Main kitchen',
        timestamp: T,
        failed: true,
        error: 'Empty mapping for API printer: Main kitchen',
        failureKey: JSON.stringify(['5', 'Main kitchen', 'Empty mapping for API printer: Main kitchen', '']),
      },
      {
        content: 'second',
        printer_name: 'POS80',
        timestamp: T,
        failed: true,
        error: 'No path.\nCheck it',
        failureKey: JSON.stringify(['3', 'POS80', 'PATH_ERROR:No path.\nCheck it', '']),
      },
      { content: 'first', printer_name: 'POS80', timestamp: T, failed: false, error: '', failureKey: '' },
    ])
  })

  it('offers the failed orders also when no job printed', () => {
    const reply = {
      status: 200,
      message: 'Processed 1 jobs: 0 successful, 1 failed, 0 skipped',
      successful_jobs: 0,
      processed_jobs: [{ job_id: 'a-1', status: 'failed', payload: 'x', printer_name: 'P', error: 'e' }],
    }
    expect(pollOutcome(reply, T).jobs.map((job) => [job.content, job.error, job.failureKey])).toEqual([
      ['x', 'e', JSON.stringify(['a-1', 'P', 'e', ''])],
    ])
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
  const key = (result: Record<string, unknown>) => failedJob(result).key
  it('tell orders and errors apart, and the same failure again alike', () => {
    const base = { job_id: 1, status: 'failed', printer_name: 'P', error: 'e', payload: 'x' }
    expect(key(base)).toBe(key({ ...base }))
    expect(key(base)).not.toBe(key({ ...base, job_id: 2 }))
    expect(key(base)).not.toBe(key({ ...base, error: 'f' }))
    // Without an id, what the job carried tells it apart.
    const noId = { status: 'failed', printer_name: 'P', error: 'e' }
    expect(key({ ...noId, payload: 'a' })).not.toBe(key({ ...noId, payload: 'b' }))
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
