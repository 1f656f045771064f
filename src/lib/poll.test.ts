import { describe, expect, it } from 'vitest'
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
  it('lists done and failed jobs, newest (last in the reply) first, and leaves out skipped ones', () => {
    const reply = {
      status: 200,
      message: 'Processed 4 jobs: 2 successful, 1 failed, 1 skipped',
      successful_jobs: 2,
      processed_jobs: [
        { job_id: 1, status: 'skipped', reason: 'no payload' },
        { job_id: 2, status: 'done', payload: 'first', printer_name: 'POS80', payload_length: 5 },
        { job_id: 3, status: 'failed', payload: 'second', printer_name: 'POS80', error: 'paper out' },
        { job_id: 4, status: 'done', payload: '', printer_name: '' },
      ],
    }
    expect(pollOutcome(reply, T).jobs).toEqual([
      { content: 'Print job content', printer_name: 'Unknown Printer', timestamp: T, failed: false, error: '' },
      { content: 'second', printer_name: 'POS80', timestamp: T, failed: true, error: 'paper out' },
      { content: 'first', printer_name: 'POS80', timestamp: T, failed: false, error: '' },
    ])
  })

  it('adds nothing when no job printed', () => {
    const reply = {
      status: 200,
      message: 'Processed 1 jobs: 0 successful, 1 failed, 0 skipped',
      successful_jobs: 0,
      processed_jobs: [{ job_id: 1, status: 'failed', payload: 'x', printer_name: 'P', error: 'e' }],
    }
    expect(pollOutcome(reply, T).jobs).toEqual([])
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

  it.each([
    ['no failure', summary(1, [{ status: 'done' }]), [], true, `✅ Print completed! 1 job(s) processed - ${T}`],
    [
      'failures only, newest first',
      summary(0, [failed('A', 'one'), { status: 'skipped' }, failed('', '')]),
      [
        { printer: 'Unknown Printer', error: 'Print failed', marker: '' },
        { printer: 'A', error: 'one', marker: '' },
      ],
      false,
      `✅ Polling active - Last check: ${T}`,
    ],
    [
      'a marker names the line and leaves its explanation',
      summary(1, [{ status: 'done' }, failed('K', 'ACCESS_ERROR:Denied.\nAsk for rights')]),
      [{ printer: 'K', error: 'Denied.\nAsk for rights', marker: 'ACCESS_ERROR' }],
      true,
      `❌ ACCESS_ERROR - ${T}`,
    ],
    ['nothing pending', { status: 204 }, [], false, `⏳ No jobs pending - Last check: ${T}`],
  ])('%s', (_name, reply, failures, printed, line) => {
    const outcome = pollOutcome(reply, T)
    expect([outcome.failures, outcome.printed, outcome.line]).toEqual([failures, printed, line])
  })
})
