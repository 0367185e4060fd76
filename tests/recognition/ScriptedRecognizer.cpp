#include "ScriptedRecognizer.h"

namespace talvenor::test {

class ScriptedStream final : public RecognizerStream {
public:
    ScriptedStream(ScriptedWorld& world, std::shared_ptr<int> recognizerAlive)
        : world_(world), recognizerAlive_(std::move(recognizerAlive))
    {
        std::lock_guard l(world_.lock_);
        ++world_.created_;
        ++world_.streamsAlive_;
    }
    ~ScriptedStream() override
    {
        std::lock_guard l(world_.lock_);
        --world_.streamsAlive_;
        if (*recognizerAlive_ == 0)
            ++world_.misuse_; // released after its recogniser
    }
    void acceptWaveform(int sampleRate, const float* samples, int count) override
    {
        std::lock_guard l(world_.lock_);
        if (finished_ || sampleRate != 16000)
            ++world_.misuse_;
        world_.fed_.insert(world_.fed_.end(), samples, samples + count);
        world_.blocks_.push_back(count);
        world_.events_ << QStringLiteral("feed %1").arg(count);
        ++pending_;
    }
    bool isReady() override { return pending_ > 0; }
    void decode() override
    {
        std::lock_guard l(world_.lock_);
        if (pending_ <= 0)
            ++world_.misuse_;
        --pending_;
        world_.events_ << QStringLiteral("decode");
        if (world_.steps_.empty())
            return;
        const ScriptStep step = world_.steps_.front();
        world_.steps_.pop_front();
        text_ = step.text;
        endpoint_ = step.endpoint;
    }
    QString text() override { return text_; }
    bool isEndpoint() override { return endpoint_; }
    void reset() override
    {
        std::lock_guard l(world_.lock_);
        world_.events_ << QStringLiteral("reset");
        text_.clear();
        endpoint_ = false;
    }
    void inputFinished() override
    {
        std::lock_guard l(world_.lock_);
        world_.events_ << QStringLiteral("finish");
        finished_ = true;
    }

private:
    ScriptedWorld& world_;
    std::shared_ptr<int> recognizerAlive_;
    int pending_ = 0;
    QString text_;
    bool endpoint_ = false;
    bool finished_ = false;
};

class ScriptedRecognizer final : public StreamingRecognizer {
public:
    explicit ScriptedRecognizer(ScriptedWorld& world) : world_(world), alive_(std::make_shared<int>(1))
    {
        std::lock_guard l(world_.lock_);
        ++world_.recognizersAlive_;
    }
    ~ScriptedRecognizer() override
    {
        *alive_ = 0;
        std::lock_guard l(world_.lock_);
        --world_.recognizersAlive_;
    }
    std::unique_ptr<RecognizerStream> createStream() override
    {
        return std::make_unique<ScriptedStream>(world_, alive_);
    }

private:
    ScriptedWorld& world_;
    std::shared_ptr<int> alive_;
};

void ScriptedWorld::script(std::initializer_list<ScriptStep> steps)
{
    std::lock_guard l(lock_);
    steps_.insert(steps_.end(), steps.begin(), steps.end());
}

RecognizerLoader ScriptedWorld::loader()
{
    return [this](const TransducerFiles& files) -> std::unique_ptr<StreamingRecognizer> {
        {
            std::lock_guard l(lock_);
            if (failingEncoders.contains(files.encoder))
                return nullptr;
            loaded_ << files.encoder;
        }
        return std::make_unique<ScriptedRecognizer>(*this);
    };
}

QStringList ScriptedWorld::loadedEncoders() const { std::lock_guard l(lock_); return loaded_; }
int ScriptedWorld::streamsCreated() const { std::lock_guard l(lock_); return created_; }
int ScriptedWorld::streamsAlive() const { std::lock_guard l(lock_); return streamsAlive_; }
int ScriptedWorld::recognizersAlive() const { std::lock_guard l(lock_); return recognizersAlive_; }
std::vector<float> ScriptedWorld::fed() const { std::lock_guard l(lock_); return fed_; }
std::vector<int> ScriptedWorld::blocks() const { std::lock_guard l(lock_); return blocks_; }
QStringList ScriptedWorld::events() const { std::lock_guard l(lock_); return events_; }
int ScriptedWorld::misuse() const { std::lock_guard l(lock_); return misuse_; }
int ScriptedWorld::remainingSteps() const { std::lock_guard l(lock_); return int(steps_.size()); }

} // namespace talvenor::test
